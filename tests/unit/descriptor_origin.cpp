// $ORIGIN in a descriptor's libdir and dependency_libs: the descriptor's own
// directory, so that a tree of descriptors can be moved as a whole.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "location/run_path.hpp"
#include "modules/handle_record.hpp"
#include "vemi.h"
#include "vemi_test.hpp"

namespace {

using vemi_test::descriptor_line;
using vemi_test::dirsep;
using vemi_test::filename_of;
using vemi_test::fixture;
using vemi_test::take_error;
using vemi_test::TempDir;

const std::string ext = QX_MODULE_EXT;

class DescriptorOrigin : public testing::Test {
protected:
  void SetUp() override { ASSERT_EQ(qx_dlinit(), 0); }
  void TearDown() override { EXPECT_EQ(qx_dlexit(), 0); }
};

TEST_F(DescriptorOrigin, LibdirAndDependenciesFollowTheDescriptorUnderAPrefixWithBlanks) {
  TempDir tmp;
  const std::string prefix = tmp / "my prefix";
  // The module only where libdir says; a dependency by its descriptor, and
  // one by -L and -l, each relative to the descriptor.
  tmp.copy(fixture("fixture_a"), "my prefix/modules/plug" + ext);
  tmp.copy(fixture("fixture_b"), "my prefix/lib/deps/.libs/libdep" + ext);
  tmp.write("my prefix/lib/deps/libdep.qa",
            descriptor_line("dlname", "libdep" + ext) + "installed=no\n");
  tmp.copy(fixture("vis_none"), "my prefix/lib/more dirs/libother" + ext);
  const std::string descriptor = tmp.write(
      "my prefix/lib/plugins/plug.qa",
      descriptor_line("dlname", "plug" + ext) + "installed=yes\n" +
          descriptor_line("libdir", "$ORIGIN/../../modules") +
          descriptor_line("dependency_libs",
                          " ${ORIGIN}/../deps/libdep.qa -L$ORIGIN/../more\tdirs -lother"));
  ASSERT_EQ(qx_dlsetsearchpath("/kept"), 0);

  qx_dlhandle *h = qx_dlopen(descriptor.c_str());
  ASSERT_NE(h, nullptr) << take_error();
  // The directories as the descriptors give them, the separators the library
  // puts in front of the file names the host's own.
  EXPECT_EQ(filename_of(h), prefix + "/lib/plugins/../../modules" + dirsep + "plug" + ext);
  std::vector<std::string> dependencies;
  for (int i = 0; i < h->dep_count; ++i)
    dependencies.push_back(filename_of(h->dep_handles[i]));
  // The -L token splits at the tab: "dirs" is a dependency of its own, which
  // does not open; "$ORIGIN/../more" is no directory of libother.
  EXPECT_EQ(dependencies, (std::vector<std::string>{prefix + "/lib/plugins/../deps" + dirsep +
                                                    ".libs" + dirsep + "libdep" + ext}));
  EXPECT_STREQ(qx_dlgetsearchpath(), "/kept");
  EXPECT_EQ(qx_dlclose(h), 0);

  // With the directory that holds the blank named in one token, -l finds it.
  tmp.write("my prefix/lib/plugins/plug.qa",
            descriptor_line("dlname", "plug" + ext) + "installed=yes\n" +
                descriptor_line("libdir", "${ORIGIN}/../../modules") +
                descriptor_line("dependency_libs", " -L${ORIGIN}/../more -lother"));
  tmp.copy(fixture("vis_none"), "my prefix/lib/more/libother" + ext);
  h = qx_dlopen(descriptor.c_str());
  ASSERT_NE(h, nullptr) << take_error();
  ASSERT_EQ(h->dep_count, 1);
  EXPECT_EQ(filename_of(h->dep_handles[0]),
            prefix + "/lib/plugins/../more" + dirsep + "libother" + ext);
  EXPECT_EQ(qx_dlclose(h), 0);
}

TEST_F(DescriptorOrigin, OddSpellingsOfTheTokenHaveDefinedResults) {
  TempDir tmp;
  const std::string dir = tmp / "d";
  const std::string plug = dirsep + "plug" + ext;
  // The module lies in d/m, and beside the descriptor as the last resort.
  tmp.copy(fixture("fixture_a"), "d/m/plug" + ext);
  tmp.copy(fixture("fixture_a"), "d/plug" + ext);
  const struct {
    const char *libdir;
    std::string opened;
  } cases[] = {
      {"$ORIGIN/m", dir + "/m" + plug},
      {"${ORIGIN}/m/", dir + "/m" + plug},
      {"$ORIGIN/../d/m", dir + "/../d/m" + plug},
      {"$ORIGINX/m", dir + plug},     // another name: not the token
      {"${ORIGIN/m", dir + plug},     // no closing brace
      {"$ORIGIN$ORIGIN", dir + plug}, // d twice: no such directory
      {"$ORIGIN/m/$", dir + plug},    // a trailing '$'
      {"$", dir + plug},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.libdir);
    const std::string descriptor =
        tmp.write("d/plug.qa", descriptor_line("dlname", "plug" + ext) + "installed=yes\n" +
                                   descriptor_line("libdir", c.libdir));
    qx_dlhandle *h = qx_dlopen(descriptor.c_str());
    ASSERT_NE(h, nullptr) << take_error();
    EXPECT_EQ(filename_of(h), c.opened);
    EXPECT_EQ(qx_dlclose(h), 0);
  }
}

TEST(ExpandOrigin, ReplacesEveryTokenAndNothingElse) {
  const struct {
    const char *text;
    const char *expected;
  } cases[] = {
      {"$ORIGIN/a", "/o d/a"},
      {"${ORIGIN}", "/o d"},
      {"x$ORIGIN$ORIGIN", "x/o d/o d"},
      {"$ORIGINX", "$ORIGINX"},
      {"${ORIGINX}", "${ORIGINX}"},
      {"$LIB/$PLATFORM", "$LIB/$PLATFORM"},
      {"$", "$"},
      {"", ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    vemi::owned_str out = vemi::expand_origin(c.text, "/o d");
    ASSERT_TRUE(out);
    EXPECT_STREQ(out.get(), c.expected);
  }
  EXPECT_STREQ(vemi::expand_origin("$ORIGIN", nullptr).get(), "$ORIGIN");
}

} // namespace
