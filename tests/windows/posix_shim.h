/* The few POSIX calls of the shared test support, on Windows, for the tests
   only (force-included into them). */
#ifndef VEMI_TESTS_POSIX_SHIM_H
#define VEMI_TESTS_POSIX_SHIM_H
#ifdef __cplusplus
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <direct.h>
#include <io.h>
#include <malloc.h>
#include <process.h>
#include <sys/types.h>

/* The pattern's Xs become a name no other directory has; _mktemp_s alone
   gives a process only 26 names per pattern. */
inline char *mkdtemp(char *pattern) {
  const std::size_t size = std::strlen(pattern);
  if (size < 6 || std::strcmp(pattern + size - 6, "XXXXXX") != 0) {
    errno = EINVAL;
    return nullptr;
  }
  static unsigned counter = 0;
  const unsigned long long seed = (static_cast<unsigned long long>(_getpid()) << 20) ^
                                  static_cast<unsigned long long>(std::time(nullptr));
  for (int attempt = 0; attempt < 1000; ++attempt) {
    unsigned long long value = seed * 6364136223846793005ull + ++counter * 1442695040888963407ull;
    for (std::size_t i = size - 6; i < size; ++i, value /= 36)
      pattern[i] = "0123456789abcdefghijklmnopqrstuvwxyz"[value % 36];
    if (_mkdir(pattern) == 0)
      return pattern;
    if (errno != EEXIST)
      return nullptr;
  }
  return nullptr;
}
inline int setenv(const char *name, const char *value, int) { return _putenv_s(name, value); }
inline int unsetenv(const char *name) { return _putenv_s(name, ""); }
inline int mkdir(const char *path, int) { return _mkdir(path); }
/* No alarm: ctest's timeout stops a hung test. */
inline unsigned alarm(unsigned) { return 0; }
inline size_t malloc_usable_size(void *block) { return _msize(block); }
/* No FIFOs, and no symbolic links for a plain user: the tests that make
   them are in the skip table of gtest_main.cpp. */
inline int mkfifo(const char *, int) {
  errno = ENOSYS;
  return -1;
}
inline int symlink(const char *, const char *) {
  errno = ENOSYS;
  return -1;
}
inline ssize_t readlink(const char *, char *, size_t) {
  errno = ENOSYS;
  return -1;
}
#endif
#endif
