// Listing module names: stems, ordering, the standard lists.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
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
using vemi_test::host_list;
using vemi_test::host_name;
using vemi_test::path_list;
using vemi_test::ScopedEnv;
using vemi_test::TempDir;
using vemi_test::windows_paths;

int collect(const char *name, void *data) {
  static_cast<Strings *>(data)->emplace_back(name);
  return 0;
}

Strings list(const char *path) {
  Strings names;
  EXPECT_EQ(qx_dlforeachfile(path, collect, &names), 0);
  return names;
}

// Makes an empty file; its name is UTF-8 on every host.
void touch(const std::string &path) {
#ifdef _WIN32
  // One wide unit per byte is room enough, since UTF-8 text never has more UTF-16 units than
  // bytes. The extra unit holds the NUL, which the length of -1 makes the call convert as well.
  std::wstring wide(path.size() + 1, L'\0');
  const int units = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path.c_str(), -1,
                                        wide.data(), static_cast<int>(wide.size()));
  ASSERT_GT(units, 0) << path;
  const int fd = ::_wopen(wide.c_str(), O_CREAT | O_WRONLY, 0644);
#else
  const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY, 0644);
#endif
  ASSERT_GE(fd, 0) << path;
  ::close(fd);
}

// True when the host lists `a` before `b`: in strcmp order, or on Windows
// without regard to the case of ASCII letters and, among the spellings of
// one name, in strcmp order.
bool listed_before(const std::string &a, const std::string &b) {
  if constexpr (windows_paths) {
    // The result is unsigned so that bytes from 0x80 up sort after ASCII, as in strcmp. Folded,
    // "libfoo" comes before "README", as 'l' is 108 and 'r' 114; unfolded, 'R' is 82 and "README"
    // leads.
    const auto folded = [](char c) {
      return static_cast<unsigned char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    };
    const std::size_t common = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < common; ++i)
      if (folded(a[i]) != folded(b[i]))
        return folded(a[i]) < folded(b[i]);
    if (a.size() != b.size())
      return a.size() < b.size();
  }
  // On Windows this is reached when the names differ in case at most. It breaks the tie, which
  // gives std::sort a consistent order.
  return a < b;
}

std::string stem(const std::string &name) {
  return name.substr(0, vemi::module_stem_length(name.c_str(), name.size()));
}

// The cases come in near pairs: "foo.bar.10" loses its number and then its extension, while
// "x.1.y" ends in a letter and loses just ".y". Names made of digits and dots alone keep at least
// their first character.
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

// Windows lists names without regard to case, so there README comes last.
TEST(ForeachFile, OneNamePerStemInStrcmpOrder) {
  TempDir tmp;
  for (const char *name :
       {"libfoo.so.1.2", "libfoo.qa", "libfoo.a", "libbar.dll", ".hidden", "README"})
    touch(tmp / name);
  const Strings expected = windows_paths ? Strings{tmp / "libbar", tmp / "libfoo", tmp / "README"}
                                         : Strings{tmp / "README", tmp / "libbar", tmp / "libfoo"};
  EXPECT_EQ(list(tmp.path().c_str()), expected);
}

// A stem is reported once for each directory, not once for the list, so libfoo appears twice.
// Sorting is done within a directory, and the directories keep their order in the list.
TEST(ForeachFile, EachDirectoryOfTheListReportsItsOwn) {
  TempDir tmp;
  touch(tmp.mkdir("second") + "/libfoo" QX_MODULE_EXT);
  touch(tmp.mkdir("first") + "/libfoo.so.1");
  touch(tmp / "first/zeta.qa");
  touch(tmp / "second/alpha.qa");
  const std::string path = path_list({tmp / "first", tmp / "second"});
  EXPECT_EQ(list(path.c_str()),
            (Strings{tmp / host_name("first/libfoo"), tmp / host_name("first/zeta"),
                     tmp / host_name("second/alpha"), tmp / host_name("second/libfoo")}));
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
  const std::string path = path_list({tmp / "a", tmp / "b"});
  Strings names;
  EXPECT_EQ(qx_dlforeachfile(path.c_str(), stop_with_7, &names), 7);
  EXPECT_EQ(names, (Strings{tmp / host_name("a/one")}));

  // Also from a list of the standard order.
  ScopedEnv lib(QX_LIBRARY_PATH_VAR, path.c_str());
  // The names are appended, so the first run's must go. With a null path a user search path would
  // be walked before the variable's directories; this part counts on none being set.
  names.clear();
  EXPECT_EQ(qx_dlforeachfile(nullptr, stop_with_7, &names), 7);
  EXPECT_EQ(names, (Strings{tmp / host_name("a/one")}));
}

// On Windows a lone separator is the root of the current drive, a directory
// with names in it; there a list of list separators alone names nothing.
TEST(ForeachFile, MissingEmptyAndRootDirectoriesReportNothing) {
  TempDir tmp;
  tmp.mkdir("empty");
  touch(tmp.mkdir("hidden") + "/.only-hidden");
  const std::string path = path_list({tmp / "missing", tmp / "empty", tmp / "hidden"});
  EXPECT_EQ(list(path.c_str()), Strings{});
  EXPECT_EQ(qx__get_last_error(), nullptr);

  EXPECT_EQ(list(windows_paths ? ";" : "/"), Strings{});
  EXPECT_EQ(qx__get_last_error(), nullptr);

  // An empty list still returns 0, which list() checks, yet leaves an error behind, unlike the
  // missing and empty directories above.
  EXPECT_EQ(list(""), Strings{});
  EXPECT_TRUE(vemi::error_is(QX_ERROR_FILE_NOT_FOUND));
}

TEST(ForeachFile, NullPathWithNothingSetListsOnlyTheSystemPath) {
  ScopedEnv lib(QX_LIBRARY_PATH_VAR, nullptr);
  ScopedEnv mod(QX_MODULE_PATH_VAR, nullptr);
  const Strings system = list(QX_SYS_SEARCH_PATH);
  // Drops whatever the listing above may have left, so that the error checked at the end comes
  // from the null-path call. The system path is listed first because its contents depend on the
  // host.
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
  Strings expected{tmp / host_name("user/u"), tmp / host_name("lib/l"), tmp / host_name("mod/m")};
  expected.insert(expected.end(), system.begin(), system.end());
  EXPECT_EQ(names, expected);
}

// Checks, from inside the caller's function, that no descriptor is still
// open on the directory being listed. On Windows a directory that a search
// holds open cannot be moved: the move is tried, and undone.
struct OpenCheck {
  std::string dir;
  int calls = 0;
  int open_on_dir = 0;
};

int count_open_streams(const char *, void *data) {
  auto *check = static_cast<OpenCheck *>(data);
  ++check->calls;
#ifdef _WIN32
  const std::string aside = check->dir + "-aside";
  // A failed move counts as an open directory. After a successful one the directory must go back
  // at once, since the next call tries the same move.
  if (MoveFileA(check->dir.c_str(), aside.c_str()) == 0)
    ++check->open_on_dir;
  else
    EXPECT_NE(MoveFileA(aside.c_str(), check->dir.c_str()), 0);
#else
  DIR *fds = opendir("/proc/self/fd");
  if (fds == nullptr)
    return 0;
  while (const dirent *e = readdir(fds)) {
    char target[4096];
    const std::string link = std::string("/proc/self/fd/") + e->d_name;
    // readlink adds no NUL, so the string is built from the returned length. "." and ".." are not
    // links and give -1, which the n > 0 test skips.
    const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    if (n > 0 && std::string(target, static_cast<std::size_t>(n)) == check->dir)
      ++check->open_on_dir;
  }
  closedir(fds);
#endif
  return 0;
}

TEST(ForeachFile, DirectoryIsClosedBeforeAnythingIsReported) {
  TempDir tmp;
  touch(tmp / "a");
  touch(tmp / "b");
  OpenCheck check{tmp.path()};
  EXPECT_EQ(qx_dlforeachfile(tmp.path().c_str(), count_open_streams, &check), 0);
  // Shows that the check really ran; without any call, the zero below would prove nothing.
  EXPECT_EQ(check.calls, 2);
  EXPECT_EQ(check.open_on_dir, 0);
}

int change_user_path(const char *name, void *data) {
  static_cast<Strings *>(data)->emplace_back(name);
  qx_dlsetsearchpath(host_list("/somewhere/else/entirely:/and/another/one").c_str());
  return 0;
}

// The path is replaced during the first report, before directory b has been reported. Finding b/y
// all the same shows that the walk goes on with the list it started from.
TEST(ForeachFile, FunctionMayChangeTheUserSearchPath) {
  TempDir tmp;
  touch(tmp.mkdir("a") + "/x");
  touch(tmp.mkdir("b") + "/y");
  ASSERT_EQ(qx_dlsetsearchpath(path_list({tmp / "a", tmp / "b"}).c_str()), 0);
  ScopedEnv lib(QX_LIBRARY_PATH_VAR, nullptr);
  ScopedEnv mod(QX_MODULE_PATH_VAR, nullptr);
  Strings names;
  qx_dlforeachfile(nullptr, change_user_path, &names);
  // At least two, not exactly two, because the system path may add names after these. It also
  // guards the indexing below.
  ASSERT_GE(names.size(), 2u);
  EXPECT_EQ(names[0], tmp / host_name("a/x"));
  EXPECT_EQ(names[1], tmp / host_name("b/y"));
}

// A separate statement of the stem rule, in terms of std::string. Windows
// drops the dots at the end of a file name when it makes the file.
std::string model_stem(std::string name) {
  if constexpr (windows_paths)
    while (name.size() > 1 && name.back() == '.')
      name.pop_back();
  // Takes off a numeric tail, then one extension. In "libfoo.so.1.2" the last other character is
  // the 'o' at 8, so the run starts at 9 with a dot and "libfoo.so" is left, then "libfoo". In
  // "foo12.3" the run starts with a digit, so nothing is dropped, and cutting at the last dot
  // gives "foo12".
  const std::size_t last_other = name.find_last_not_of(".0123456789");
  const std::size_t run = last_other == std::string::npos ? 1 : last_other + 1;
  std::string kept = name;
  if (run < name.size() && name[run] == '.')
    kept.resize(run);
  // A dot at position 0 is no extension, so the stem does not become empty.
  const std::size_t dot = kept.rfind('.');
  if (dot != std::string::npos && dot > 0)
    kept.resize(dot);
  return kept;
}

TEST(ForeachFile, MatchesASeparateModelOnManyVariedNames) {
  TempDir tmp;
  // The fixed seed gives the same names on each run, so a failure can be repeated.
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
    // Windows drops the dots at the end of a name: one of dots alone names
    // the directory itself.
    const bool dots_only = name.find_first_not_of('.') == std::string::npos;
    // The insertion stands last, so a name refused by the earlier tests does not enter `made` and
    // does not count towards the 3000.
    if (name == "." || name == ".." || (windows_paths && dots_only) || !made.insert(name).second)
      continue;
    touch(tmp / name);
    // Names with a leading dot are created but not expected, which tests that the listing leaves
    // them out.
    if (name[0] != '.')
      expected.insert(tmp / model_stem(name));
  }
  Strings in_order(expected.begin(), expected.end());
  // The set is in plain byte order, which is already the answer except on Windows, where case is
  // folded.
  std::sort(in_order.begin(), in_order.end(), listed_before);
  const Strings names = list(tmp.path().c_str());
  EXPECT_EQ(names, in_order);
  // Many files share a stem; this makes sure that enough different ones remain for the comparison
  // to mean something.
  EXPECT_GT(expected.size(), 1000u);
}

} // namespace
