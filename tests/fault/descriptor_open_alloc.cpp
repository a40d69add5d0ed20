// Opening a descriptor-described module with two dependencies while one
// allocation after another fails: every run ends with the module or with a
// reason, and leaves the handle list and the user search path as they were.
#include <gtest/gtest.h>

#include <string>

#include "foundation/alloc_seam.hpp"
#include "handle_list.hpp"
#include "modules/handle_record.hpp"
#include "vemi.h"
#include "vemi_test.hpp"

using vemi_test::descriptor_line;
using vemi_test::filename_of;
using vemi_test::fixture;
using vemi_test::host_has_loaded;
using vemi_test::host_name;
using vemi_test::open_count;
using vemi_test::ScopedEnv;
using vemi_test::search_path;
using vemi_test::take_error;
using vemi_test::TempDir;

namespace {

const std::string mod_ext = QX_MODULE_EXT;
const std::string desc_ext = QX_DESCRIPTOR_EXT;

// <t>/libfoo.qa, not installed, with an old library that is not preloaded
// and two dependencies: "-L<t>/dep -lbar <t>/abs/baz.qa", or with
// `with_origin` the same named from the descriptor's directory
// ("-L$ORIGIN/dep -lbar ${ORIGIN}/abs/baz.qa").
void sweep(bool by_bare_name, bool with_origin = false) {
  ScopedEnv library_path(QX_LIBRARY_PATH_VAR, nullptr);
  ScopedEnv module_path(QX_MODULE_PATH_VAR, nullptr);
  ASSERT_EQ(qx_dlinit(), 0);

  TempDir t;
  const std::string files[] = {
      // As the library writes the names it puts together.
      t.copy(fixture("fixture_a"), host_name(QX_OBJDIR "libfoo-1") + mod_ext),
      t.copy(fixture("fixture_b"), host_name("dep/libbar") + mod_ext),
      t.copy(fixture("fixture_a"), host_name("abs/baz") + mod_ext),
  };
  t.write("abs/baz" + desc_ext, descriptor_line("dlname", "baz" + mod_ext));
  const std::string descriptor = t.write(
      "libfoo" + desc_ext,
      "# two dependencies, one by -l through a -L directory\n" +
          descriptor_line("dlname", "libfoo-1" + mod_ext) +
          descriptor_line("old_library", "libfoo.a") + descriptor_line("libdir", t / "lib") +
          "installed=no\n" +
          descriptor_line("dependency_libs",
                          with_origin ? " -L$ORIGIN/dep -lbar ${ORIGIN}/abs/baz" + desc_ext
                                      : " -L" + t / "dep" + " -lbar " + t / "abs/baz" + desc_ext));
  ASSERT_EQ(qx_dlsetsearchpath((t / "first" + vemi_test::pathsep + t.path()).c_str()), 0);
  const std::string path_before = search_path();
  const int handles_before = open_count();

  auto open = [&] { return by_bare_name ? qx_dlopenext("libfoo") : qx_dlopen(descriptor.c_str()); };
  auto close_and_check = [&](qx_dlhandle *h) {
    if (h != nullptr) {
      EXPECT_EQ(qx_dlclose(h), 0) << take_error();
    }
    EXPECT_EQ(open_count(), handles_before);
    EXPECT_EQ(search_path(), path_before);
    for (const std::string &file : files)
      EXPECT_FALSE(host_has_loaded(file)) << file;
  };

  vemi_test::allocate_thread_storage();
  vemi::seam::fail_nth(0);
  qx_dlhandle *h = open();
  const unsigned long allocations = vemi::seam::count();
  ASSERT_NE(h, nullptr) << take_error();
  EXPECT_EQ(h->dep_count, 2);
  close_and_check(h);
  ASSERT_GT(allocations, 0u);

  unsigned long opened = 0, refused = 0;
  for (unsigned long k = 1; k <= allocations; ++k) {
    SCOPED_TRACE(::testing::Message() << "allocation " << k << " of " << allocations);
    qx_dlerror();
    vemi::seam::fail_nth(k);
    h = open();
    const unsigned long failures = vemi::seam::failures();
    vemi::seam::fail_nth(0);
    EXPECT_EQ(failures, 1u);
    const char *error = qx_dlerror();
    if (h != nullptr) {
      ++opened;
      EXPECT_EQ(error, nullptr) << error;
      EXPECT_EQ(filename_of(h), files[0]);
      EXPECT_EQ(open_count(), handles_before + 1 + h->dep_count);
      EXPECT_EQ(h->dep_handles == nullptr, h->dep_count == 0);
    } else {
      ++refused;
      EXPECT_NE(error, nullptr);
    }
    close_and_check(h);
  }
  // Both outcomes occur: a failure inside a dependency is absorbed.
  EXPECT_GT(opened, 0u);
  EXPECT_GT(refused, 0u);

  h = open();
  ASSERT_NE(h, nullptr) << take_error();
  EXPECT_EQ(h->dep_count, 2);
  close_and_check(h);
  EXPECT_EQ(qx_dlexit(), 0);
}

TEST(DescriptorOpenAlloc, ByPath) { sweep(false); }

TEST(DescriptorOpenAlloc, ByBareNameWithTheExtensionTrial) { sweep(true); }

TEST(DescriptorOpenAlloc, DependenciesNamedFromTheDescriptorsDirectory) { sweep(false, true); }

} // namespace
