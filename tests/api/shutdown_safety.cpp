// Shutdown and reopening cases where following the plain rules would free a
// handle still in use or link one twice.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "vemi.h"
#include "vemi_test.hpp"

using vemi_test::fixture;
using vemi_test::take_error;
using vemi_test::TempDir;

namespace {

int count_open_handles() {
  qx_dlinterface_id *all = qx_dlinterface_register("count", nullptr);
  int n = 0;
  for (qx_dlhandle *h = qx_dlhandle_iterate(all, nullptr); h != nullptr && n < 1000;
       h = qx_dlhandle_iterate(all, h))
    ++n;
  qx_dlinterface_free(all);
  return n;
}

} // namespace

// A module opened twice holds its dependency once: the dependency's count is
// lower than its holder's, but it must not be released before its holder.
TEST(ShutdownSafety, DependencyHeldByAModuleOpenedTwiceGoesWithItsHolder) {
  TempDir dir;
  const std::string descriptor = dir.write(
      std::string("liba") + QX_DESCRIPTOR_EXT,
      std::string("dlname='fixture_a") + QX_MODULE_EXT + "'\nlibdir='" + VEMI_FIXTURE_DIR +
          "'\ninstalled=yes\ndependency_libs=' " + fixture("fixture_b") + "'\n");
  ASSERT_EQ(qx_dlinit(), 0);
  qx_dlhandle *first = qx_dlopen(descriptor.c_str());
  ASSERT_NE(first, nullptr) << take_error();
  ASSERT_EQ(qx_dlopen(descriptor.c_str()), first);
  EXPECT_EQ(qx_dlgetinfo(first)->ref_count, 2);
  EXPECT_EQ(qx_dlexit(), 0);
  EXPECT_EQ(qx_dlerror(), nullptr);
  EXPECT_FALSE(vemi_test::host_has_loaded(fixture("fixture_a")));
  EXPECT_FALSE(vemi_test::host_has_loaded(fixture("fixture_b")));
}

// A dependency that the caller closed behind its holder's back is gone when
// the holder closes: it is not read again.
TEST(ShutdownSafety, DependencyClosedByTheCallerIsNotClosedAgain) {
  TempDir dir;
  const std::string descriptor = dir.write(
      std::string("liba") + QX_DESCRIPTOR_EXT,
      std::string("dlname='fixture_a") + QX_MODULE_EXT + "'\nlibdir='" + VEMI_FIXTURE_DIR +
          "'\ninstalled=yes\ndependency_libs=' " + fixture("fixture_b") + "'\n");
  ASSERT_EQ(qx_dlinit(), 0);
  qx_dlhandle *a = qx_dlopen(descriptor.c_str());
  ASSERT_NE(a, nullptr) << take_error();
  qx_dlhandle *b = qx_dlopen(fixture("fixture_b").c_str());
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(qx_dlclose(b), 0); // the caller's own reference
  EXPECT_EQ(qx_dlclose(b), 0); // the reference that belonged to a
  EXPECT_EQ(qx_dlclose(a), 0);
  EXPECT_EQ(count_open_handles(), 1);
  EXPECT_EQ(qx_dlexit(), 0);
}

// A resident handle closed more often than opened has a count below 1; a
// new open of it must hand it out again, not link it a second time.
TEST(ShutdownSafety, ReopenedOverClosedResidentHandleStaysLinkedOnce) {
  ASSERT_EQ(qx_dlinit(), 0);
  qx_dlhandle *self = qx_dlopen(nullptr);
  ASSERT_NE(self, nullptr);
  EXPECT_EQ(qx_dlclose(self), 1);
  EXPECT_EQ(qx_dlclose(self), 1);
  EXPECT_EQ(qx_dlgetinfo(self)->ref_count, -1);
  EXPECT_EQ(qx_dlopen(nullptr), self);
  EXPECT_EQ(qx_dlgetinfo(self)->ref_count, 0);
  EXPECT_EQ(count_open_handles(), 2); // self and dlopen.a, each once
  qx_dlerror();
  EXPECT_EQ(qx_dlexit(), 0);
}

namespace {
qx_module open_nothing(qx_user_data, const char *, qx_dladvise *) { return nullptr; }
int close_nothing(qx_user_data, qx_module) { return 0; }
void *find_nothing(qx_user_data, qx_module, const char *) { return nullptr; }
int exit_removing_y(qx_user_data) {
  std::free(qx_dlloader_remove("Y")); // an exit may do what a caller may do
  return 0;
}
} // namespace

// A loader's exit that removes the loader behind it does not leave the
// shutdown walking a freed registry entry.
TEST(ShutdownSafety, LoaderExitThatRemovesTheNextLoader) {
  ASSERT_EQ(qx_dlinit(), 0);
  auto *x = static_cast<qx_dlvtable *>(std::calloc(1, sizeof(qx_dlvtable)));
  auto *y = static_cast<qx_dlvtable *>(std::calloc(1, sizeof(qx_dlvtable)));
  *x = qx_dlvtable{"X",     nullptr,         open_nothing, close_nothing,     find_nothing,
                   nullptr, exit_removing_y, nullptr,      QX_DLLOADER_APPEND};
  *y = qx_dlvtable{"Y",     nullptr, open_nothing, close_nothing,     find_nothing,
                   nullptr, nullptr, nullptr,      QX_DLLOADER_APPEND};
  ASSERT_EQ(qx_dlloader_add(x), 0);
  ASSERT_EQ(qx_dlloader_add(y), 0);
  EXPECT_EQ(qx_dlexit(), 0);
  EXPECT_EQ(qx_dlloader_next(nullptr), nullptr);
}
