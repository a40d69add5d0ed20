/* The few POSIX calls of the shared test support, on Windows, for the tests
   only (force-included into them). */
#ifndef VEMI_TESTS_POSIX_SHIM_H
#define VEMI_TESTS_POSIX_SHIM_H
#ifdef __cplusplus
#include <cstdlib>
#include <cstring>
#include <direct.h>
#include <io.h>
#include <process.h>

/* _mktemp_s makes 26 names per pattern and process; a test makes more. */
inline char *mkdtemp(char *pattern) {
  const std::size_t length = std::strlen(pattern);
  if (length < 6 || std::strcmp(pattern + length - 6, "XXXXXX") != 0)
    return nullptr;
  static unsigned long long next = 0;
  for (int attempt = 0; attempt < 1000; ++attempt) {
    unsigned long long n = (static_cast<unsigned long long>(_getpid()) << 20) + next++;
    for (std::size_t i = length - 6; i < length; ++i, n /= 36)
      pattern[i] = "0123456789abcdefghijklmnopqrstuvwxyz"[n % 36];
    if (_mkdir(pattern) == 0)
      return pattern;
  }
  return nullptr;
}
inline int setenv(const char *name, const char *value, int) { return _putenv_s(name, value); }
inline int unsetenv(const char *name) { return _putenv_s(name, ""); }
inline int mkdir(const char *path, int) { return _mkdir(path); }
/* No alarm: ctest's timeout stops a hung test. */
inline unsigned alarm(unsigned) { return 0; }
#endif
#endif
