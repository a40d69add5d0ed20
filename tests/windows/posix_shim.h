/* The few POSIX calls of the shared test support, on Windows, for the tests
   only (force-included into them). */
#ifndef VEMI_TESTS_POSIX_SHIM_H
#define VEMI_TESTS_POSIX_SHIM_H
#ifdef __cplusplus
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <direct.h>
#include <io.h>
#include <malloc.h>
#include <sys/types.h>

inline char *mkdtemp(char *pattern) {
  if (_mktemp_s(pattern, std::strlen(pattern) + 1) != 0 || _mkdir(pattern) != 0)
    return nullptr;
  return pattern;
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
