#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "foundation/alloc_seam.hpp"
#include "location/descriptor_reader.hpp"
#include "state.hpp"
#include "vemi.h"
#include "vemi_test.hpp"

namespace {

std::string field(const vemi::owned_str &value) { return value ? value.get() : "<null>"; }

// Fails each allocation of one read in turn. The reader allocates, in order:
// the line buffer, two growths for the long line, then one block per value
// and the copy of the last word of library_names.
TEST(DescriptorAlloc, EveryAllocationFailureIsReportedAndLeaksNothing) {
  vemi::state.alloc_die_hook = qx__alloc_die_callback;
  const std::string long_dir = "/opt/" + std::string(5000, 'p');
  vemi_test::TempDir dir;
  const std::string path = dir.write("libfoo.qa", "# a descriptor\n"
                                                  "dlname=''\n"
                                                  "libdir='" +
                                                      long_dir +
                                                      "'\n"
                                                      "old_library='libfoo.a'\n"
                                                      "library_names='libfoo.so.1 libfoo.so'\n"
                                                      "dependency_libs=' -lm'\n"
                                                      "installed=no\n");
  // What each field holds once the k-th allocation has failed ("<null>" for none).
  struct Expect {
    const char *error;
    std::string libdir, old_library, dlname, deps;
    int installed;
  };
  const std::string n = "<null>";
  const Expect expected[] = {
      {"file not found", n, n, n, n, 1},                                          // line buffer
      {"not enough memory", n, n, n, n, 1},                                       // to 4096
      {"not enough memory", n, n, n, n, 1},                                       // to 8192
      {"not enough memory", n, n, n, n, 1},                                       // libdir
      {"not enough memory", long_dir, n, n, n, 1},                                // old_library
      {"not enough memory", long_dir, "libfoo.a", n, n, 1},                       // library_names
      {"not enough memory", long_dir, "libfoo.a", "libfoo.so.1 libfoo.so", n, 1}, // last word
      {"not enough memory", long_dir, "libfoo.a", "libfoo.so", n, 1},             // dependency_libs
  };

  unsigned long k = 1;
  for (;; ++k) {
    SCOPED_TRACE(k);
    std::FILE *file = std::fopen(path.c_str(), "r");
    ASSERT_NE(file, nullptr);
    vemi::DescriptorValues values;
    const vemi::owned_str &dlname = values.dlname, &old_library = values.old_library,
                          &libdir = values.libdir, &deps = values.dependency_libs;
    const bool &installed = values.installed;
    qx__set_last_error(nullptr);
    vemi::seam::fail_nth(k);
    int rc = vemi::parse_archive_descriptor(file, values);
    bool refused = vemi::seam::failures() != 0;
    vemi::seam::reset();
    std::fclose(file);

    if (!refused) {
      EXPECT_EQ(rc, 0);
      EXPECT_EQ(qx__get_last_error(), nullptr);
      EXPECT_EQ(field(dlname), "libfoo.so");
      EXPECT_EQ(field(old_library), "libfoo.a");
      EXPECT_EQ(field(libdir), long_dir);
      EXPECT_EQ(field(deps), " -lm");
      EXPECT_EQ(installed, 0);
    } else if (k <= std::size(expected)) {
      const Expect &e = expected[k - 1];
      EXPECT_EQ(rc, 1);
      const char *error = qx__get_last_error();
      EXPECT_STREQ(error != nullptr ? error : "<none>", e.error);
      EXPECT_EQ(field(libdir), e.libdir);
      EXPECT_EQ(field(old_library), e.old_library);
      EXPECT_EQ(field(dlname), e.dlname);
      EXPECT_EQ(field(deps), e.deps);
      EXPECT_EQ(installed, e.installed);
    } else {
      ADD_FAILURE() << "more allocations than expected";
    }
    if (!refused)
      break;
  }
  EXPECT_EQ(k, std::size(expected) + 1);
}

} // namespace
