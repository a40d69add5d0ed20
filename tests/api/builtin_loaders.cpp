// Both built-in loaders end to end: a bare name served by a preloaded table
// before any file is looked at, and a real module found in the search path.
#include <gtest/gtest.h>

#include <string>

#include "vemi.h"
#include "vemi_test.hpp"

using vemi_test::take_error;

namespace {

int local_f, plain_g, local_h, plain_h;
// Entries after "pre.a" belong to that module until the null pair ends the table. "f" exists only
// with the prefix, "g" only without it, and "h" both ways at different addresses, so the address
// returned shows which spelling was tried first.
const qx_dlsymlist preloaded[] = {
    {"@PROGRAM@", nullptr},  {"pre.a", nullptr}, {"pre_QXX_f", &local_f}, {"g", &plain_g},
    {"pre_QXX_h", &local_h}, {"h", &plain_h},    {nullptr, nullptr},
};

using answer_fn = int (*)();
// `address` must be a function that takes nothing and returns int; the cast from an object pointer
// relies on the platform allowing it.
int call(void *address) { return reinterpret_cast<answer_fn>(address)(); }

class BuiltinLoaders : public ::testing::Test {
protected:
  void SetUp() override { ASSERT_EQ(qx_dlinit(), 0); }
  void TearDown() override { EXPECT_EQ(qx_dlexit(), 0); }

  // Members are built before SetUp and destroyed after TearDown, so both overrides span qx_dlinit
  // and qx_dlexit.
  vemi_test::ScopedEnv library_path{QX_LIBRARY_PATH_VAR, nullptr};
  vemi_test::ScopedEnv module_path{QX_MODULE_PATH_VAR, nullptr};
};

} // namespace

TEST_F(BuiltinLoaders, ABareNameIsServedByAPreloadedTableBeforeAnyFile) {
  ASSERT_EQ(qx_dlpreload(preloaded), 0);
  // Files of that name in the search path, which would not open.
  vemi_test::TempDir dir;
  dir.write("pre" QX_DESCRIPTOR_EXT, "this is no descriptor\n");
  dir.write("pre" QX_MODULE_EXT, "this is no module\n");
  ASSERT_EQ(qx_dladdsearchdir(dir.path().c_str()), 0);

  qx_dlhandle *handle = qx_dlopenext("pre");
  ASSERT_NE(handle, nullptr) << take_error();
  EXPECT_EQ(qx_dlerror(), nullptr);
  const qx_dlinfo *info = qx_dlgetinfo(handle);
  EXPECT_STREQ(info->filename, "pre.a");
  EXPECT_STREQ(info->name, "pre");

  // The module's name "pre" is put in front: "f" is found as "pre_QXX_f".
  EXPECT_EQ(qx_dlsym(handle, "f"), &local_f) << "module-local name";
  EXPECT_EQ(qx_dlsym(handle, "g"), &plain_g) << "plain name";
  EXPECT_EQ(qx_dlsym(handle, "h"), &local_h) << "the module-local name comes first";
  EXPECT_EQ(qx_dlerror(), nullptr);
  EXPECT_EQ(qx_dlsym(handle, "missing"), nullptr);
  EXPECT_EQ(take_error(), "symbol not found");

  // The second open finds the same handle and raises its count from 1 to 2; neither reference is
  // closed before TearDown.
  EXPECT_EQ(qx_dlopenext("pre"), handle);
  EXPECT_EQ(qx_dlgetinfo(handle)->ref_count, 2);
}

TEST_F(BuiltinLoaders, ARealModuleIsFoundInTheSearchPath) {
  const std::string path = vemi_test::fixture("fixture_a");
  // Were the module loaded already, the same check after the open would prove nothing.
  ASSERT_FALSE(vemi_test::host_has_loaded(path));
  ASSERT_EQ(qx_dladdsearchdir(VEMI_FIXTURE_DIR), 0);

  qx_dlhandle *handle = qx_dlopenext("fixture_a");
  ASSERT_NE(handle, nullptr) << take_error();
  EXPECT_EQ(qx_dlerror(), nullptr);
  const qx_dlinfo *info = qx_dlgetinfo(handle);
  EXPECT_EQ(std::string(info->filename), path);
  EXPECT_STREQ(info->name, "fixture_a");
  EXPECT_TRUE(vemi_test::host_has_loaded(path));

  void *answer = qx_dlsym(handle, "answer");
  ASSERT_NE(answer, nullptr) << take_error();
  EXPECT_EQ(call(answer), 42) << "module-local name first";
  void *plain = qx_dlsym(handle, "plain_only");
  ASSERT_NE(plain, nullptr) << take_error();
  EXPECT_EQ(call(plain), 7);
  EXPECT_EQ(qx_dlerror(), nullptr);
  EXPECT_EQ(qx_dlsym(handle, "missing"), nullptr);
  EXPECT_NE(qx_dlerror(), nullptr);
}

TEST_F(BuiltinLoaders, ShutdownUnloadsModulesOfBothLoaders) {
  ASSERT_EQ(qx_dlpreload(preloaded), 0);
  ASSERT_EQ(qx_dladdsearchdir(VEMI_FIXTURE_DIR), 0);
  // The handles are not kept, so only the shutdown can unload these modules.
  ASSERT_NE(qx_dlopenext("pre"), nullptr) << take_error();
  ASSERT_NE(qx_dlopenext("fixture_b"), nullptr) << take_error();
  const std::string path = vemi_test::fixture("fixture_b");
  EXPECT_TRUE(vemi_test::host_has_loaded(path));

  // This matches the single qx_dlinit in SetUp, so it is the last exit.
  EXPECT_EQ(qx_dlexit(), 0);
  EXPECT_FALSE(vemi_test::host_has_loaded(path));
  EXPECT_EQ(qx_dlerror(), nullptr);
  EXPECT_EQ(qx_dlloader_next(nullptr), nullptr);
  // Without a new start, TearDown's qx_dlexit would be one too many and return 1.
  ASSERT_EQ(qx_dlinit(), 0); // for TearDown
}
