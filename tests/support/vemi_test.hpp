// Helpers shared by the tests: temporary directories, files, fixtures, environment,
// and the library's answers as strings.
#pragma once

#include <dlfcn.h>
#include <ftw.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <string>

#include "vemi.h"

namespace vemi_test {

// The host's separators, as the library writes them: between the parts of a
// file name, and between the directories of a path list.
inline const std::string dirsep(1, QX_DIRSEP_CHAR);
inline const std::string pathsep(1, QX_PATHSEP_CHAR);

// The path of a fixture module built by tests/fixtures ("fixture_a" gives
// ".../fixture_a.dll" under the reference profile).
inline std::string fixture(const std::string &name) {
  return std::string(VEMI_FIXTURE_DIR) + dirsep + name + QX_MODULE_EXT;
}

// True while the host holds the module at `path` loaded.
inline bool host_has_loaded(const std::string &path) {
  void *h = dlopen(path.c_str(), RTLD_LAZY | RTLD_NOLOAD);
  if (h == nullptr)
    return false;
  dlclose(h);
  return true;
}

#ifdef _WIN32
// Removes the directory `dir` with everything in it once this process has
// ended (tests/windows/gtest_main.cpp): Windows keeps the file of a DLL that
// is loaded still, and with it the directory.
void remove_after_exit(const std::string &dir);
#endif

// A fresh directory, removed with everything in it when the object goes.
class TempDir {
public:
  TempDir() {
    char pattern[] = "/tmp/vemi-test-XXXXXX";
    const char *made = mkdtemp(pattern);
    path_ = made != nullptr ? made : "";
  }
  ~TempDir() {
    if (path_.empty())
      return;
    nftw(path_.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
#ifdef _WIN32
    if (access(path_.c_str(), F_OK) == 0)
      remove_after_exit(path_);
#endif
  }
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;

  const std::string &path() const { return path_; }
  std::string operator/(const std::string &name) const { return path_ + dirsep + name; }

  // Writes `content` to `name` (directories on the way are made) and returns its path.
  std::string write(const std::string &name, const std::string &content) const {
    std::string full = *this / name;
    make_parents(full);
    std::ofstream out(full, std::ios::binary);
    out << content;
    return full;
  }
  // Copies the file at `from` to `name` and returns its path.
  std::string copy(const std::string &from, const std::string &name) const {
    std::string full = *this / name;
    make_parents(full);
    std::ifstream in(from, std::ios::binary);
    std::ofstream out(full, std::ios::binary);
    out << in.rdbuf();
    return full;
  }
  std::string mkdir(const std::string &name) const {
    std::string full = *this / name;
    make_parents(full + dirsep + "x");
    return full;
  }

private:
  // A directory by rmdir: the C runtime of Windows removes no directory by
  // remove.
  static int remove_entry(const char *p, const struct stat *, int type, struct FTW *) {
    return type == FTW_DP ? ::rmdir(p) : ::remove(p);
  }
  static void make_parents(const std::string &full) {
    for (std::size_t i = 1; i < full.size(); ++i)
      if (full[i] == '/' || full[i] == QX_DIRSEP_CHAR)
        ::mkdir(full.substr(0, i).c_str(), 0755);
  }
  std::string path_;
};

// Sets (or with a null value unsets) an environment variable for a scope.
class ScopedEnv {
public:
  ScopedEnv(const char *name, const char *value) : name_(name) {
    const char *old = getenv(name);
    had_ = old != nullptr;
    if (had_)
      old_ = old;
    if (value != nullptr)
      setenv(name, value, 1);
    else
      unsetenv(name);
  }
  ~ScopedEnv() {
    if (had_)
      setenv(name_.c_str(), old_.c_str(), 1);
    else
      unsetenv(name_.c_str());
  }
  ScopedEnv(const ScopedEnv &) = delete;
  ScopedEnv &operator=(const ScopedEnv &) = delete;

private:
  std::string name_, old_;
  bool had_ = false;
};

// The pending message as a string ("" for none), cleared as qx_dlerror does.
inline std::string take_error() {
  const char *e = qx_dlerror();
  return e != nullptr ? e : "";
}

// The user search path as a string ("<none>" when there is none).
inline std::string search_path() {
  const char *path = qx_dlgetsearchpath();
  return path != nullptr ? path : "<none>";
}

// The file an open handle came from ("<none>" when it has none).
inline std::string filename_of(qx_dlhandle *h) {
  const qx_dlinfo *info = qx_dlgetinfo(h);
  return info != nullptr && info->filename != nullptr ? info->filename : "<none>";
}

// One line of a descriptor file, its value quoted: key='value'.
inline std::string descriptor_line(const std::string &key, const std::string &value) {
  return key + "='" + value + "'\n";
}

// The whole content of the file at `path` ("" when it cannot be read).
inline std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// A thread's error storage is allocated on its first need: a test that counts
// allocations lets it exist before it counts.
inline void allocate_thread_storage() {
  qx_dlseterror(QX_ERROR_UNKNOWN);
  qx_dlerror();
}

// Ends the test process when it is still running after `seconds`: for tests
// whose fault would be a hang. Generous on purpose; nothing is timed.
class HangGuard {
public:
  explicit HangGuard(unsigned seconds = 120) { alarm(seconds); }
  ~HangGuard() { alarm(0); }
  HangGuard(const HangGuard &) = delete;
  HangGuard &operator=(const HangGuard &) = delete;
};

// ---------------------------------------------------------------------------
// Names and path lists that a test writes the POSIX way, in the host's form.

// True where the host writes a backslash between the parts of a name and ';'
// between the directories of a list (Windows).
inline constexpr bool windows_paths = QX_DIRSEP_CHAR == '\\';

// `text` with each '/' written as the host's directory separator: the same
// text on POSIX hosts.
inline std::string host_name(std::string text) {
  for (char &c : text)
    if (c == '/')
      c = QX_DIRSEP_CHAR;
  return text;
}

// The path list `text` in the host's form: each ':' the host's list
// separator and each '/' its directory separator.
inline std::string host_list(std::string text) {
  for (char &c : text)
    c = c == ':' ? QX_PATHSEP_CHAR : c == '/' ? QX_DIRSEP_CHAR : c;
  return text;
}

// The directories `dirs`, in order, as one path list of the host's.
inline std::string path_list(std::initializer_list<std::string> dirs) {
  std::string list;
  for (const std::string &dir : dirs)
    list += (&dir == dirs.begin() ? "" : pathsep) + dir;
  return list;
}

#ifdef _WIN32
// The system directory as the host gives it, in UTF-8.
inline std::string host_system_directory() {
  wchar_t wide[MAX_PATH + 1];
  const UINT units = GetSystemDirectoryW(wide, MAX_PATH + 1);
  char utf8[4 * MAX_PATH + 1];
  const int bytes = units == 0 || units > MAX_PATH
                        ? 0
                        : WideCharToMultiByte(CP_UTF8, 0, wide, static_cast<int>(units), utf8,
                                              static_cast<int>(sizeof utf8), nullptr, nullptr);
  return std::string(utf8, static_cast<std::size_t>(bytes > 0 ? bytes : 0));
}
#endif

// Makes the user search path the text `stored` (a list written the POSIX way,
// empty fields and all) in the host's form: on POSIX hosts by setting `set`,
// whose normal form it is; on Windows, where a normal form keeps no empty
// field, by adding it whole to no path, which stores a directory as given.
inline void set_stored_search_path(const char *set, const char *stored) {
  if constexpr (windows_paths) {
    (void)set;
    qx_dlsetsearchpath(nullptr);
    qx_dladdsearchdir(host_list(stored).c_str());
  } else {
    (void)stored;
    qx_dlsetsearchpath(set);
  }
}

} // namespace vemi_test
