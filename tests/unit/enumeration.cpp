// Listing module names: stems, ordering, the standard lists.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "foundation/error.hpp"
#include "location/enumeration.hpp"
#include "vemi_test.hpp"

namespace {

using Strings = std::vector<std::string>;
using vemi_test::ScopedEnv;
using vemi_test::TempDir;

int collect(const char *name, void *data) {
  static_cast<Strings *>(data)->emplace_back(name);
  return 0;
}

Strings list(const char *path) {
  Strings names;
  EXPECT_EQ(qx_dlforeachfile(path, collect, &names), 0);
  return names;
}

void touch(const std::string &path) {
  const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY, 0644);
  ASSERT_GE(fd, 0) << path;
  ::close(fd);
}

std::string stem(const std::string &name) {
  return name.substr(0, vemi::module_stem_length(name.c_str(), name.size()));
}

TEST(ModuleStem, Table) {
  const struct {
    const char *name, *stem;
  } cases[] = {
      {"libfoo.so.1.2", "libfoo"},
      {"libfoo.dll", "libfoo"},
      {"libfoo2.dll", "libfoo2"},
      {"libfoo-1.2.so", "libfoo-1.2"},
      {"foo.bar.10", "foo"},
      {"x.tar.gz", "x.tar"},
      {"foo12.3", "foo12"},
      {"w3.0", "w3"},
      {"1.2", "1"},
      {"12.34.56", "12.34"},
      {"a.", "a"},
      {"readme", "readme"},
      {"7", "7"},
      {"42", "42"},
      {"a..", "a"},
      {"a.b.", "a"},
      {"lib.so.", "lib"},
      {"v1", "v1"},
      {"x.1.y", "x.1"},
      {"libfoo.qa", "libfoo"},
      {"-.", "-"},
  };
  for (const auto &c : cases)
    EXPECT_EQ(stem(c.name), c.stem) << "name '" << c.name << "'";
}

TEST(ForeachFile, OneNamePerStemInStrcmpOrder) {
  TempDir tmp;
  for (const char *name :
       {"libfoo.so.1.2", "libfoo.qa", "libfoo.a", "libbar.dll", ".hidden", "README"})
    touch(tmp / name);
  EXPECT_EQ(list(tmp.path().c_str()), (Strings{tmp / "README", tmp / "libbar", tmp / "libfoo"}));
}

TEST(ForeachFile, EachDirectoryOfTheListReportsItsOwn) {
  TempDir tmp;
  touch(tmp.mkdir("second") + "/libfoo" QX_MODULE_EXT);
  touch(tmp.mkdir("first") + "/libfoo.so.1");
  touch(tmp / "first/zeta.qa");
  touch(tmp / "second/alpha.qa");
  const std::string path = tmp / "first:" + tmp / "second";
  EXPECT_EQ(list(path.c_str()), (Strings{tmp / "first/libfoo", tmp / "first/zeta",
                                         tmp / "second/alpha", tmp / "second/libfoo"}));
}

int stop_with_7(const char *name, void *data) {
  static_cast<Strings *>(data)->emplace_back(name);
  return 7;
}

TEST(ForeachFile, NonZeroFromTheFunctionStopsEverything) {
  TempDir tmp;
  touch(tmp.mkdir("a") + "/one");
  touch(tmp / "a/two");
  touch(tmp.mkdir("b") + "/three");
  const std::string path = tmp / "a:" + tmp / "b";
  Strings names;
  EXPECT_EQ(qx_dlforeachfile(path.c_str(), stop_with_7, &names), 7);
  EXPECT_EQ(names, (Strings{tmp / "a/one"}));

  // Also from a list of the standard order.
  ScopedEnv lib(QX_LIBRARY_PATH_VAR, path.c_str());
  names.clear();
  EXPECT_EQ(qx_dlforeachfile(nullptr, stop_with_7, &names), 7);
  EXPECT_EQ(names, (Strings{tmp / "a/one"}));
}

TEST(ForeachFile, MissingEmptyAndRootDirectoriesReportNothing) {
  TempDir tmp;
  tmp.mkdir("empty");
  touch(tmp.mkdir("hidden") + "/.only-hidden");
  const std::string path = tmp / "missing:" + tmp / "empty:" + tmp / "hidden";
  EXPECT_EQ(list(path.c_str()), Strings{});
  EXPECT_EQ(qx__get_last_error(), nullptr);

  EXPECT_EQ(list("/"), Strings{});
  EXPECT_EQ(qx__get_last_error(), nullptr);

  EXPECT_EQ(list(""), Strings{});
  EXPECT_TRUE(vemi::error_is(QX_ERROR_FILE_NOT_FOUND));
}

TEST(ForeachFile, NullPathWithNothingSetListsOnlyTheSystemPath) {
  ScopedEnv lib(QX_LIBRARY_PATH_VAR, nullptr);
  ScopedEnv mod(QX_MODULE_PATH_VAR, nullptr);
  const Strings system = list(QX_SYS_SEARCH_PATH);
  qx__set_last_error(nullptr);
  EXPECT_EQ(list(nullptr), system);
  EXPECT_TRUE(vemi::error_is(QX_ERROR_FILE_NOT_FOUND));
}

TEST(ForeachFile, NullPathWalksTheStandardOrder) {
  TempDir tmp;
  touch(tmp.mkdir("user") + "/u.qa");
  touch(tmp.mkdir("lib") + "/l.qa");
  touch(tmp.mkdir("mod") + "/m.qa");
  ASSERT_EQ(qx_dlsetsearchpath((tmp / "user").c_str()), 0);
  ScopedEnv lib(QX_LIBRARY_PATH_VAR, (tmp / "lib").c_str());
  ScopedEnv mod(QX_MODULE_PATH_VAR, (tmp / "mod").c_str());
  qx__set_last_error(nullptr);

  const Strings names = list(nullptr);
  const Strings system = list(QX_SYS_SEARCH_PATH);
  Strings expected{tmp / "user/u", tmp / "lib/l", tmp / "mod/m"};
  expected.insert(expected.end(), system.begin(), system.end());
  EXPECT_EQ(names, expected);
}

// Checks, from inside the caller's function, that no descriptor is still
// open on the directory being listed.
struct OpenCheck {
  std::string dir;
  int calls = 0;
  int open_on_dir = 0;
};

int count_open_streams(const char *, void *data) {
  auto *check = static_cast<OpenCheck *>(data);
  ++check->calls;
  DIR *fds = opendir("/proc/self/fd");
  if (fds == nullptr)
    return 0;
  while (const dirent *e = readdir(fds)) {
    char target[4096];
    const std::string link = std::string("/proc/self/fd/") + e->d_name;
    const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    if (n > 0 && std::string(target, static_cast<std::size_t>(n)) == check->dir)
      ++check->open_on_dir;
  }
  closedir(fds);
  return 0;
}

TEST(ForeachFile, DirectoryIsClosedBeforeAnythingIsReported) {
  TempDir tmp;
  touch(tmp / "a");
  touch(tmp / "b");
  OpenCheck check{tmp.path()};
  EXPECT_EQ(qx_dlforeachfile(tmp.path().c_str(), count_open_streams, &check), 0);
  EXPECT_EQ(check.calls, 2);
  EXPECT_EQ(check.open_on_dir, 0);
}

int change_user_path(const char *name, void *data) {
  static_cast<Strings *>(data)->emplace_back(name);
  qx_dlsetsearchpath("/somewhere/else/entirely:/and/another/one");
  return 0;
}

TEST(ForeachFile, FunctionMayChangeTheUserSearchPath) {
  TempDir tmp;
  touch(tmp.mkdir("a") + "/x");
  touch(tmp.mkdir("b") + "/y");
  ASSERT_EQ(qx_dlsetsearchpath((tmp / "a:" + tmp / "b").c_str()), 0);
  ScopedEnv lib(QX_LIBRARY_PATH_VAR, nullptr);
  ScopedEnv mod(QX_MODULE_PATH_VAR, nullptr);
  Strings names;
  qx_dlforeachfile(nullptr, change_user_path, &names);
  ASSERT_GE(names.size(), 2u);
  EXPECT_EQ(names[0], tmp / "a/x");
  EXPECT_EQ(names[1], tmp / "b/y");
}

// A separate statement of the stem rule, in terms of std::string.
std::string model_stem(const std::string &name) {
  const std::size_t last_other = name.find_last_not_of(".0123456789");
  const std::size_t run = last_other == std::string::npos ? 1 : last_other + 1;
  std::string kept = name;
  if (run < name.size() && name[run] == '.')
    kept.resize(run);
  const std::size_t dot = kept.rfind('.');
  if (dot != std::string::npos && dot > 0)
    kept.resize(dot);
  return kept;
}

TEST(ForeachFile, MatchesASeparateModelOnManyVariedNames) {
  TempDir tmp;
  std::mt19937 random(20240611);
  const std::vector<std::string> pieces = {"lib", "a", "B", "z", "foo", "-",  "_",        "~",
                                           ".",   ".", "0", "1", "9",   "12", "\xc3\xa9", "\x7f"};
  std::set<std::string> made;
  std::set<std::string> expected;
  while (made.size() < 3000) {
    std::string name;
    const int parts = 1 + static_cast<int>(random() % 7);
    for (int i = 0; i < parts; ++i)
      name += pieces[random() % pieces.size()];
    if (name == "." || name == ".." || !made.insert(name).second)
      continue;
    touch(tmp / name);
    if (name[0] != '.')
      expected.insert(tmp / model_stem(name));
  }
  const Strings names = list(tmp.path().c_str());
  EXPECT_EQ(names, Strings(expected.begin(), expected.end()));
  EXPECT_GT(expected.size(), 1000u);
}

} // namespace
