// A second open of a module already open by the same path, and the host's
// error state as the system dynamic loader reads it.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <string>

#include "vemi.h"
#include "vemi_test.hpp"

using vemi_test::fixture;
using vemi_test::host_has_loaded;
using vemi_test::take_error;
using vemi_test::TempDir;

namespace {

class Reopen : public ::testing::Test {
protected:
  void SetUp() override { ASSERT_EQ(qx_dlinit(), 0); }
  void TearDown() override { EXPECT_EQ(qx_dlexit(), 0); }
};

int ref_count(qx_dlhandle *h) { return qx_dlgetinfo(h)->ref_count; }

} // namespace

TEST_F(Reopen, SamePathGivesTheSameHandleAndKeepsThePendingError) {
  const std::string path = fixture("fixture_a");
  qx_dlhandle *first = qx_dlopen(path.c_str());
  ASSERT_NE(first, nullptr);
  ASSERT_EQ(qx_dlseterror(QX_ERROR_CANNOT_OPEN), 0);
  const char *pending = qx__get_last_error();

  EXPECT_EQ(qx_dlopen(path.c_str()), first);
  qx_dladvise *plain = nullptr;
  ASSERT_EQ(qx_dladvise_init(&plain), 0);
  ASSERT_EQ(qx_dladvise_global(&plain), 0);
  EXPECT_EQ(qx_dlopenadvise(path.c_str(), plain), first);
  EXPECT_EQ(qx_dlopenext(path.c_str()), first); // ends in the module extension
  EXPECT_EQ(qx__get_last_error(), pending);
  EXPECT_EQ(ref_count(first), 4);
  EXPECT_EQ(qx_dlgetinfo(first)->is_symglobal, 0u); // the advice of a reopen is not applied
  EXPECT_STREQ(qx_dlgetinfo(first)->name, "fixture_a");
  qx_dladvise_destroy(&plain);

  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(qx_dlclose(first), 0);
  EXPECT_TRUE(host_has_loaded(path));
  EXPECT_EQ(qx_dlclose(first), 0);
  EXPECT_FALSE(host_has_loaded(path));
}

TEST_F(Reopen, ARequestThatWouldNotReachTheTrialIsNotShortCut) {
  TempDir dir;
  const std::string path = dir.copy(fixture("fixture_a"), "fixture_a" QX_MODULE_EXT);
  qx_dlhandle *first = qx_dlopen(path.c_str());
  ASSERT_NE(first, nullptr);

  // Preloaded modules only: the file is not looked at, open or not.
  qx_dladvise *preload = nullptr;
  ASSERT_EQ(qx_dladvise_init(&preload), 0);
  ASSERT_EQ(qx_dladvise_preload(&preload), 0);
  EXPECT_EQ(qx_dlopenadvise(path.c_str(), preload), nullptr);
  qx_dladvise_destroy(&preload);
  EXPECT_EQ(ref_count(first), 1);

  // Other spellings of the path are other file names: new handles.
  for (const std::string &other :
       {dir.path() + "//fixture_a" QX_MODULE_EXT, dir.path() + "/./fixture_a" QX_MODULE_EXT}) {
    SCOPED_TRACE(other);
    qx_dlhandle *h = qx_dlopen(other.c_str());
    ASSERT_NE(h, nullptr) << take_error();
    EXPECT_NE(h, first);
    EXPECT_EQ(qx_dlclose(h), 0);
  }

  // The extension trial of the name without its extension reaches the same file.
  const std::string stem = dir.path() + "/fixture_a";
  EXPECT_EQ(qx_dlopenext(stem.c_str()), first);
  EXPECT_EQ(ref_count(first), 2);
  EXPECT_EQ(qx_dlclose(first), 0);
  EXPECT_EQ(qx_dlclose(first), 0);
}

TEST_F(Reopen, ADescriptorOpenedTwiceSharesItsModule) {
  TempDir dir;
  dir.copy(fixture("fixture_a"), "m" QX_MODULE_EXT);
  const std::string descriptor = dir.write(
      "m" QX_DESCRIPTOR_EXT, "dlname='m" QX_MODULE_EXT "'\nlibdir='" + dir.path() + "'\n");
  qx_dlhandle *first = qx_dlopen(descriptor.c_str());
  ASSERT_NE(first, nullptr) << take_error();
  EXPECT_EQ(qx_dlopen(descriptor.c_str()), first);
  EXPECT_EQ(ref_count(first), 2);
  EXPECT_EQ(std::string(qx_dlgetinfo(first)->filename), dir / ("m" QX_MODULE_EXT));
  EXPECT_EQ(qx_dlclose(first), 0);
  EXPECT_EQ(qx_dlclose(first), 0);
}

// The program's own failed host call, never followed by its dlerror(), must
// not be taken for the library's.
TEST_F(Reopen, AStaleHostErrorOfTheProgramIsNotReported) {
  const std::string path = fixture("fixture_a");
  qx_dlhandle *h = qx_dlopen(path.c_str());
  ASSERT_NE(h, nullptr);
  void *self = dlopen(nullptr, RTLD_LAZY);
  ASSERT_NE(self, nullptr);

  auto leave_stale_error = [self] {
    EXPECT_EQ(dlsym(self, "stale_symbol_of_the_program"), nullptr);
  };

  leave_stale_error();
  qx__set_last_error(nullptr);
  EXPECT_NE(qx_dlsym(h, "answer"), nullptr);
  EXPECT_NE(qx_dlsym(h, "plain_only"), nullptr);
  EXPECT_EQ(qx__get_last_error(), nullptr);

  leave_stale_error();
  EXPECT_EQ(qx_dlsym(h, "no_such_symbol"), nullptr);
  const std::string missing = take_error();
  EXPECT_NE(missing.find("no_such_symbol"), std::string::npos) << missing;
  EXPECT_EQ(missing.find("stale_symbol"), std::string::npos) << missing;

  leave_stale_error();
  TempDir dir;
  const std::string absent = dir / "absent" QX_MODULE_EXT;
  EXPECT_EQ(qx_dlopen(absent.c_str()), nullptr);
  // Every loader was asked; the last one's message stands.
  EXPECT_EQ(take_error(), "file not found");

  leave_stale_error();
  EXPECT_EQ(qx_dlclose(h), 0);
  EXPECT_EQ(qx__get_last_error(), nullptr);
  dlclose(self);
}
