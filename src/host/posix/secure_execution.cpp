// Secure execution on POSIX hosts: the kernel's own mark where it gives one,
// otherwise a difference between the real and the effective ids.
#include "host/host.hpp"

#include <unistd.h>

#include <cstdlib>

#if defined(__linux__) && __has_include(<sys/auxv.h>)
#include <sys/auxv.h>
#define VEMI_HAVE_AT_SECURE 1
#endif

namespace vemi {

bool secure_execution() noexcept {
#ifdef VEMI_HAVE_AT_SECURE
  return getauxval(AT_SECURE) != 0;
#else
  return getuid() != geteuid() || getgid() != getegid();
#endif
}

const char *trusted_environment(const char *name) noexcept {
  return secure_execution() ? nullptr : std::getenv(name);
}

} // namespace vemi
