// Files opened by their UTF-16 names; the descriptors are the C runtime's.
#include "host/files.hpp"

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <cerrno>

#include "foundation/alloc_seam.hpp"
#include "host/windows/wide.hpp"

namespace vemi {

int host_open_for_reading(const char *filename) noexcept {
  wchar_t *wide = to_wide(filename);
  if (wide == nullptr) {
    errno = EINVAL;
    return -1;
  }
  const int fd = _wopen(wide, _O_RDONLY | _O_NOINHERIT);
  rt_free(wide);
  return fd;
}

int host_open_for_appending(const char *filename) noexcept {
  wchar_t *wide = to_wide(filename);
  if (wide == nullptr) {
    errno = EINVAL;
    return -1;
  }
  const int fd = _wopen(wide, _O_WRONLY | _O_APPEND | _O_CREAT | _O_NOINHERIT | _O_BINARY,
                        _S_IREAD | _S_IWRITE);
  rt_free(wide);
  return fd;
}

void host_make_blocking(int) noexcept {}

} // namespace vemi
