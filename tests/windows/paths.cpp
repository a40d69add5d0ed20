// File names the Windows way: directories whose names are not ASCII, by path
// and through a ';'-separated VEMI_LIBRARY_PATH; one handle for every
// spelling of one DLL's name that differs only in case or separators; the
// system directory asked of the host; the roots of the Windows normal form;
// names no Windows file can have, refused with an error and no crash.
#include <gtest/gtest.h>

#include <windows.h>

#include <string>
#include <vector>

#include "vemi.h"
#include "vemi_test.hpp"
#include "wide_text.hpp"

namespace {

using vemi_test::fixture;
using vemi_test::take_error;
using vemi_test::utf8;
using vemi_test::wide;

std::string lower(std::string text) {
  for (char &c : text)
    if (c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
  return text;
}

std::string filename_of(qx_dlhandle *h) {
  const qx_dlinfo *info = qx_dlgetinfo(h);
  return info != nullptr && info->filename != nullptr ? info->filename : "<none>";
}

// A directory under the temporary one, made and removed through the wide
// calls, so that its name may be any Unicode.
class WideDir {
public:
  explicit WideDir(const std::string &name) {
    wchar_t temp[MAX_PATH + 1];
    const DWORD length = GetTempPathW(MAX_PATH + 1, temp);
    path_ = utf8(std::wstring(temp, length)) + name + "-" + std::to_string(GetCurrentProcessId());
    made_ = CreateDirectoryW(wide(path_).c_str(), nullptr) != 0;
  }
  ~WideDir() {
    for (const std::string &file : files_)
      DeleteFileW(wide(file).c_str());
    RemoveDirectoryW(wide(path_).c_str());
  }
  WideDir(const WideDir &) = delete;
  WideDir &operator=(const WideDir &) = delete;

  bool made() const { return made_; }
  const std::string &path() const { return path_; }
  std::string copy(const std::string &from, const std::string &name) {
    const std::string to = path_ + "\\" + name;
    if (CopyFileW(wide(from).c_str(), wide(to).c_str(), FALSE) != 0)
      files_.push_back(to);
    return to;
  }

private:
  std::string path_;
  std::vector<std::string> files_;
  bool made_ = false;
};

// Sets an environment variable through the wide interface for a scope.
class WideEnv {
public:
  WideEnv(const char *name, const std::string &value) : name_(wide(name)) {
    _wputenv_s(name_.c_str(), wide(value).c_str());
  }
  ~WideEnv() { _wputenv_s(name_.c_str(), L""); }
  WideEnv(const WideEnv &) = delete;
  WideEnv &operator=(const WideEnv &) = delete;

private:
  std::wstring name_;
};

class WindowsPaths : public ::testing::Test {
protected:
  void SetUp() override { ASSERT_EQ(qx_dlinit(), 0); }
  void TearDown() override { EXPECT_EQ(qx_dlexit(), 0); }
};

// The module names qx_dlforeachfile lists in `dir`, in its order.
std::vector<std::string> listed_in(const std::string &dir) {
  std::vector<std::string> listed;
  qx_dlforeachfile(
      dir.c_str(),
      [](const char *name, void *data) {
        static_cast<std::vector<std::string> *>(data)->push_back(name);
        return 0;
      },
      &listed);
  return listed;
}

TEST_F(WindowsPaths, APluginInADirectoryNamedInUnicodeOpensByPathAndByBareName) {
  // Latin, Greek, Cyrillic, CJK and a character beyond the BMP.
  WideDir dir("vemi-pl\xc3\xbcgins-\xce\xb1\xd0\xb6\xe6\x8f\x92\xe4\xbb\xb6-\xf0\x9f\x94\x8c");
  ASSERT_TRUE(dir.made()) << dir.path();
  const std::string file = dir.copy(fixture("fixture_a"), "pl\xc3\xa4gin.dll");

  qx_dlhandle *by_path = qx_dlopen(file.c_str());
  ASSERT_NE(by_path, nullptr) << take_error();
  EXPECT_EQ(filename_of(by_path), file);
  auto *answer = reinterpret_cast<int (*)()>(qx_dlsym(by_path, "answer"));
  ASSERT_NE(answer, nullptr) << take_error();
  EXPECT_EQ(answer(), 1);

  // By bare name through the variable: a missing directory first, the
  // plug-in's directory with a trailing separator, a third after it.
  WideEnv env(QX_LIBRARY_PATH_VAR, "C:\\vemi-nonexistent;" + dir.path() + "\\;C:\\windows");
  qx_dlhandle *by_name = qx_dlopen("pl\xc3\xa4gin.dll");
  ASSERT_NE(by_name, nullptr) << take_error();
  EXPECT_EQ(by_name, by_path) << filename_of(by_name);
  qx_dlhandle *by_ext = qx_dlopenext("pl\xc3\xa4gin");
  EXPECT_EQ(by_ext, by_path) << take_error();

  // The directory lists its module under the same name.
  const std::vector<std::string> listed = listed_in(dir.path());
  EXPECT_EQ(listed, std::vector<std::string>{dir.path() + "\\pl\xc3\xa4gin"});

  for (qx_dlhandle *h : {by_path, by_name, by_ext}) {
    if (h != nullptr) {
      EXPECT_EQ(qx_dlclose(h), 0);
    }
  }
}

TEST_F(WindowsPaths, SpellingsThatDifferInCaseOrSeparatorsGiveOneHandle) {
  WideDir dir("vemi-case");
  ASSERT_TRUE(dir.made());
  const std::string file = dir.copy(fixture("fixture_a"), "A.dll");
  qx_dlhandle *first = qx_dlopen(file.c_str());
  ASSERT_NE(first, nullptr) << take_error();
  std::string slashed = dir.path() + "/a.DLL";
  for (const std::string &other :
       {dir.path() + "\\a.DLL", dir.path() + "\\A.DLL", slashed, lower(dir.path()) + "\\a.dll"}) {
    SCOPED_TRACE(other);
    EXPECT_EQ(qx_dlopen(other.c_str()), first) << take_error();
  }
  EXPECT_EQ(qx_dlgetinfo(first)->ref_count, 5);
  // By bare name in another case, through the user search path.
  ASSERT_EQ(qx_dlsetsearchpath(dir.path().c_str()), 0);
  EXPECT_EQ(qx_dlopenext("a"), first) << take_error();
  // The extension trial knows ".DLL" for ".dll": the name opens as given.
  EXPECT_EQ(qx_dlopenext((dir.path() + "\\a.DLL").c_str()), first) << take_error();
  EXPECT_EQ(qx_dlgetinfo(first)->ref_count, 7);
  // The directory lists the module once, whatever the case of its files.
  dir.copy(fixture("fixture_a"), "a.qa");
  dir.copy(fixture("fixture_a"), "B.dll");
  const std::vector<std::string> listed = listed_in(dir.path());
  EXPECT_EQ(listed, (std::vector<std::string>{dir.path() + "\\A", dir.path() + "\\B"}));
  for (int i = 0; i < 7; ++i)
    EXPECT_EQ(qx_dlclose(first), 0);
  EXPECT_EQ(qx_dlsetsearchpath(nullptr), 0);
}

TEST_F(WindowsPaths, TheSystemPathIsTheSystemDirectoryTheHostNames) {
  wchar_t system[MAX_PATH + 1];
  const UINT length = GetSystemDirectoryW(system, MAX_PATH + 1);
  ASSERT_GT(length, 0u);
  vemi_test::ScopedEnv path(QX_MODULE_PATH_VAR, nullptr);
  qx_dlhandle *h = qx_dlopen("kernel32.dll");
  ASSERT_NE(h, nullptr) << take_error();
  EXPECT_EQ(lower(filename_of(h)), lower(utf8(std::wstring(system, length)) + "\\kernel32.dll"));
  EXPECT_EQ(qx_dlclose(h), 0);
}

TEST_F(WindowsPaths, TheNormalFormKeepsSharesAndRoots) {
  const struct {
    const char *in, *out;
  } cases[] = {
      {"\\\\server\\share\\;C:\\;C:rel\\;;C:\\\\abs\\\\", "\\\\server\\share;C:\\;C:rel;C:\\abs"},
      {"C:/a//b/;/c/", "C:/a/b;/c"},
      {"\\;\\\\", "\\;\\"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.in);
    ASSERT_EQ(qx_dlsetsearchpath(c.in), 0);
    EXPECT_STREQ(qx_dlgetsearchpath(), c.out);
  }
  // "C:" is the current directory of drive C, not its root: a search of it
  // composes "C:name", and a name that begins with a drive has a directory
  // part, so it is no bare name to search.
  WideDir plugins("vemi-roots");
  ASSERT_TRUE(plugins.made());
  plugins.copy(fixture("fixture_a"), "rooted.dll");
  ASSERT_EQ(plugins.path().substr(1, 2), ":\\");
  wchar_t saved[MAX_PATH + 1];
  ASSERT_GT(GetCurrentDirectoryW(MAX_PATH + 1, saved), 0u);
  ASSERT_TRUE(SetCurrentDirectoryW(wide(plugins.path()).c_str()));
  const std::string drive = plugins.path().substr(0, 2);
  ASSERT_EQ(qx_dlsetsearchpath(drive.c_str()), 0);
  qx_dlhandle *searched = qx_dlopen("rooted.dll");
  EXPECT_NE(searched, nullptr) << take_error();
  EXPECT_EQ(filename_of(searched), drive + "rooted.dll");
  EXPECT_EQ(qx_dlsetsearchpath(nullptr), 0);
  EXPECT_EQ(qx_dlopen((drive + "rooted.dll").c_str()), searched) << take_error();
  EXPECT_EQ(qx_dlopen((drive + "rooted").c_str()), nullptr)
      << "a name with a drive is not searched";
  SetCurrentDirectoryW(saved);
  for (int i = 0; i < 2 && searched != nullptr; ++i)
    EXPECT_EQ(qx_dlclose(searched), 0);
}

TEST_F(WindowsPaths, NamesNoWindowsFileCanHaveFailWithAnError) {
  WideDir dir("vemi-bad-names");
  ASSERT_TRUE(dir.made());
  const std::string good = dir.copy(fixture("fixture_a"), "good.dll");
  const std::string trailing = "Windows drops the dot or space at the end of a file name";
  const std::string device = "is a character device, not a regular file";
  const struct {
    std::string name;
    std::string detail; // of qx_dlopen's message or detail; empty: any error
  } cases[] = {
      {good + ".", trailing},
      {good + " ", trailing},
      {dir.path() + "\\good. ", trailing},
      {"good.dll.", trailing},
      {"NUL", "not a regular file"}, // every candidate of the search is the device
      {"nul", "not a regular file"},
      {"CON.dll", "not a regular file"},
      {dir.path() + "\\CON.dll", device},
      {dir.path() + "\\com1.dll", device},
      {dir.path() + "\\" + std::string(300, 'n') + ".dll", "no path on this host is longer"},
      {std::string(MAX_PATH - 5, 'x') + ".dll", ""},
      {"bad\xff\xfe.dll", "not valid UTF-8"},
      {dir.path() + "\\bad\xc3(.dll", "not valid UTF-8"},
      {dir.path() + "/missing\\sub/x.dll", ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name.size() > 80 ? c.name.substr(0, 80) + "..." : c.name);
    // The extension trial gives another name, which fails in its own way.
    for (auto *open : {qx_dlopen, qx_dlopenext}) {
      EXPECT_EQ(open(c.name.c_str()), nullptr);
      const char *given = qx_dlerror_detail();
      const std::string detail = given != nullptr ? given : "";
      const std::string message = take_error();
      EXPECT_FALSE(message.empty());
      if (!c.detail.empty() && open == qx_dlopen) {
        EXPECT_NE((message + "\n" + detail).find(c.detail), std::string::npos) << message << "\n"
                                                                               << detail;
      }
    }
  }
  // Mixed separators name the file they spell.
  qx_dlhandle *h = qx_dlopen((dir.path() + "/./good.dll").c_str());
  ASSERT_NE(h, nullptr) << take_error();
  EXPECT_EQ(qx_dlclose(h), 0);
}

} // namespace
