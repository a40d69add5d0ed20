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
// Names as the library writes them on the host.

// True on a host whose names are written with '\' (Windows), where '/' is
// read as a separator too.
inline constexpr bool backslash_host = QX_DIRSEP_CHAR == '\\';

// `name` with each '/' written as the host's directory separator: the form
// in which the library gives back a name it put together ("lib/m.dll" is
// "lib\m.dll" on Windows). Unchanged on POSIX hosts.
inline std::string host_form(std::string name) {
  for (char &c : name)
    if (c == '/')
      c = QX_DIRSEP_CHAR;
  return name;
}

} // namespace vemi_test
