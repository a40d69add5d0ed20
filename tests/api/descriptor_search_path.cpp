// What the dependencies of a descriptor-described module see of the user
// search path while they load, and what is left of it afterwards. The probe
// module remembers the search path that was set when it was loaded.
#include <gtest/gtest.h>

#include <string>

#include "vemi.h"
#include "vemi_test.hpp"

using vemi_test::descriptor_line;
using vemi_test::fixture;
using vemi_test::host_has_loaded;
using vemi_test::ScopedEnv;
using vemi_test::search_path;
using vemi_test::take_error;
using vemi_test::TempDir;

namespace {

const std::string mod_ext = QX_MODULE_EXT;
const std::string desc_ext = QX_DESCRIPTOR_EXT;

// The search path that the probe module at `file`, already open, saw at its load.
std::string seen_by(const std::string &file) {
  qx_dlhandle *h = qx_dlopen(file.c_str());
  if (h == nullptr)
    return "<not open: " + take_error() + ">";
  // Reached again, not opened anew: the count was 1.
  const int count = qx_dlgetinfo(h)->ref_count;
  auto *seen = reinterpret_cast<const char *(*)()>(qx_dlsym(h, "probe_seen_search_path"));
  std::string result = seen == nullptr ? "<no probe>" : seen() ? seen() : "<none>";
  qx_dlclose(h);
  return count == 2 ? result : "<count " + std::to_string(count) + ">";
}

class DescriptorSearchPath : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_EQ(qx_dlinit(), 0);
    // libfoo depends on "-L<t>/dep -lprobe <t>/abs/baz.qa"; baz names a second probe.
    t_.copy(fixture("fixture_a"), "libfoo-1" + mod_ext);
    probe_ = t_.copy(fixture("cb_search_path_probe"), "dep/libprobe" + mod_ext);
    baz_probe_ = t_.copy(fixture("cb_search_path_probe"), "abs/baz" + mod_ext);
    t_.write("abs/baz" + desc_ext, descriptor_line("dlname", "baz" + mod_ext));
    descriptor_ = t_.write("libfoo" + desc_ext,
                           descriptor_line("dlname", "libfoo-1" + mod_ext) +
                               descriptor_line("dependency_libs", " -L" + t_ / "dep" + " -lprobe " +
                                                                      t_ / "abs/baz" + desc_ext));
  }
  void TearDown() override { EXPECT_EQ(qx_dlexit(), 0); }

  ScopedEnv library_path_{QX_LIBRARY_PATH_VAR, nullptr};
  ScopedEnv module_path_{QX_MODULE_PATH_VAR, nullptr};
  TempDir t_;
  std::string probe_, baz_probe_, descriptor_;
};

TEST_F(DescriptorSearchPath, EarlierPathIsSeenFirstAndComesBack) {
  ASSERT_EQ(qx_dlsetsearchpath((t_ / "first").c_str()), 0);
  qx_dlhandle *h = qx_dlopen(descriptor_.c_str());
  ASSERT_NE(h, nullptr) << take_error();
  const std::string during = t_ / "first" + vemi_test::pathsep + t_ / "dep";
  EXPECT_EQ(seen_by(probe_), during);
  EXPECT_EQ(seen_by(baz_probe_), during);
  EXPECT_EQ(search_path(), t_ / "first");

  // The module holds both dependencies until it closes.
  EXPECT_EQ(qx_dlclose(h), 0);
  EXPECT_FALSE(host_has_loaded(probe_));
  EXPECT_FALSE(host_has_loaded(baz_probe_));
}

// Without an earlier path the directories are the whole path while the
// dependencies open, and gone afterwards: opening an innocent descriptor does
// not make a later bare-name open look where it pointed.
TEST_F(DescriptorSearchPath, WithoutAnEarlierPathTheDirectoriesGoAfterTheOpen) {
  qx_dlhandle *h = qx_dlopen(descriptor_.c_str());
  ASSERT_NE(h, nullptr) << take_error();
  EXPECT_EQ(seen_by(probe_), t_ / "dep");
  EXPECT_EQ(seen_by(baz_probe_), t_ / "dep");
  EXPECT_EQ(search_path(), "<none>");
  const std::string planted = t_.copy(fixture("fixture_b"), "dep/planted" + mod_ext);
  EXPECT_EQ(qx_dlopen(("planted" + mod_ext).c_str()), nullptr);
  EXPECT_EQ(take_error(), "file not found");
  EXPECT_FALSE(host_has_loaded(planted));
  EXPECT_EQ(qx_dlclose(h), 0);
  EXPECT_FALSE(host_has_loaded(probe_));
  EXPECT_FALSE(host_has_loaded(baz_probe_));
}

} // namespace
