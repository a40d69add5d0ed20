// Files opened by their UTF-16 names; the descriptors are the C runtime's.
#include "host/files.hpp"

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <windows.h>

#include <cerrno>

#include "foundation/alloc_seam.hpp"
#include "host/windows/wide.hpp"

namespace vemi {
namespace {

// The errno value of a failed look at a file.
int errno_of_host_error(DWORD code) noexcept {
  switch (code) {
  case ERROR_FILE_NOT_FOUND:
  case ERROR_PATH_NOT_FOUND:
  case ERROR_INVALID_NAME:
  case ERROR_BAD_PATHNAME:
  case ERROR_FILENAME_EXCED_RANGE:
  case ERROR_INVALID_DRIVE:
  case ERROR_BAD_NETPATH:
  case ERROR_BAD_NET_NAME:
  case ERROR_DIRECTORY:
    return ENOENT;
  case ERROR_ACCESS_DENIED:
  case ERROR_SHARING_VIOLATION:
    return EACCES;
  case ERROR_NOT_ENOUGH_MEMORY:
  case ERROR_OUTOFMEMORY:
    return ENOMEM;
  default:
    return EIO;
  }
}

// The attributes of what `filename` names, or INVALID_FILE_ATTRIBUTES with
// `error` set. A name that is not UTF-8 names nothing.
DWORD attributes_of(const char *filename, int &error) noexcept {
  const ShortWideText wide(filename);
  if (!wide) {
    error = is_utf8(filename) ? ENOMEM : ENOENT;
    return INVALID_FILE_ATTRIBUTES;
  }
  const DWORD attributes = GetFileAttributesW(wide.get());
  if (attributes == INVALID_FILE_ATTRIBUTES)
    error = errno_of_host_error(GetLastError());
  return attributes;
}

} // namespace

// Windows has no bit that forbids reading: what is there may be read as far
// as a look can tell, and the open says the rest.
int host_access(const char *filename, bool) noexcept {
  if (names_device(filename))
    return 0;
  int error = 0;
  return attributes_of(filename, error) != INVALID_FILE_ATTRIBUTES ? 0 : error;
}

bool host_file_identity(int fd, std::uint64_t &device, std::uint64_t &file) noexcept {
  const auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
  BY_HANDLE_FILE_INFORMATION information;
  if (handle == INVALID_HANDLE_VALUE || !GetFileInformationByHandle(handle, &information))
    return false;
  device = information.dwVolumeSerialNumber;
  file = (static_cast<std::uint64_t>(information.nFileIndexHigh) << 32) | information.nFileIndexLow;
  return true;
}

unsigned host_file_type(const char *filename) noexcept {
  if (names_device(filename))
    return _S_IFCHR;
  int error = 0;
  const DWORD attributes = attributes_of(filename, error);
  if (attributes == INVALID_FILE_ATTRIBUTES)
    return 0;
  return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? _S_IFDIR : _S_IFREG;
}

// A name of ordinary length is converted on the stack: the open of a file
// that is there then needs no memory, and a search that finds it fails for
// want of memory only where it keeps something.
int host_open_for_reading(const char *filename) noexcept {
  const ShortWideText wide(filename);
  if (!wide) {
    errno = is_utf8(filename) ? ENOMEM : EINVAL;
    return -1;
  }
  return _wopen(wide.get(), _O_RDONLY | _O_NOINHERIT | _O_BINARY);
}

int host_open_for_appending(const char *filename) noexcept {
  wchar_t *wide = to_wide(filename);
  if (wide == nullptr) {
    errno = is_utf8(filename) ? ENOMEM : EINVAL;
    return -1;
  }
  const int fd = _wopen(wide, _O_WRONLY | _O_APPEND | _O_CREAT | _O_NOINHERIT | _O_BINARY,
                        _S_IREAD | _S_IWRITE);
  rt_free(wide);
  return fd;
}

void host_make_blocking(int) noexcept {}

} // namespace vemi
