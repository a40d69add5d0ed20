/*
 * Opens descriptors that an exec does not pass on; those for reading start non-blocking until
 * host_make_blocking clears that flag.
 */
#include "host/files.hpp"

#include <fcntl.h>

namespace vemi {

int host_open_for_reading(const char *filename) noexcept {
  return open(filename, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
}

int host_open_for_appending(const char *filename) noexcept {
  return open(filename, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
}

void host_make_blocking(int fd) noexcept {
  // The other status flags are written back unchanged.
  if (const int flags = fcntl(fd, F_GETFL); flags >= 0)
    (void)fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
}

} // namespace vemi
