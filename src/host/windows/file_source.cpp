// A module file read at given offsets, on Windows: opened by its UTF-16
// name, with sharing that lets others read, rename and delete it meanwhile.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cerrno>

#include "foundation/alloc_seam.hpp"
#include "host/windows/wide.hpp"
#include "readers/read_source.hpp"

namespace vemi::readers {
namespace {

HANDLE handle_of(int fd) noexcept { return reinterpret_cast<HANDLE>(_get_osfhandle(fd)); }

// Translates the thread's last Win32 error into errno, which callers of open() and read() see; a
// code not listed becomes EINVAL.
void set_errno_from_host() noexcept {
  switch (GetLastError()) {
  case ERROR_FILE_NOT_FOUND:
  case ERROR_PATH_NOT_FOUND:
  case ERROR_INVALID_NAME:
  case ERROR_BAD_NETPATH:
    errno = ENOENT;
    break;
  case ERROR_ACCESS_DENIED:
  case ERROR_SHARING_VIOLATION:
    errno = EACCES;
    break;
  case ERROR_NOT_ENOUGH_MEMORY:
  case ERROR_OUTOFMEMORY:
    errno = ENOMEM;
    break;
  default:
    errno = EINVAL;
  }
}

// Joins the two halves into one count of 100-nanosecond units: high 1 and low 5 give 4294967301.
long long ticks(const FILETIME &time) noexcept {
  return static_cast<long long>((static_cast<unsigned long long>(time.dwHighDateTime) << 32) |
                                time.dwLowDateTime);
}

} // namespace

// _close also closes the Win32 handle beneath the descriptor, so there is no CloseHandle here.
FileSource::~FileSource() {
  if (fd_ >= 0)
    _close(fd_);
}

bool FileSource::open(const char *path) noexcept {
  wchar_t *wide = to_wide(path);
  if (wide == nullptr) {
    // to_wide gives null for two reasons; if the path is valid UTF-8, memory must have run out.
    errno = is_utf8(path) ? ENOMEM : EINVAL;
    return false;
  }
  HANDLE file =
      CreateFileW(wide, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  rt_free(wide);
  if (file == INVALID_HANDLE_VALUE) {
    set_errno_from_host();
    return false;
  }
  BY_HANDLE_FILE_INFORMATION info;
  // Pipes, consoles and directories are refused, and the handle is still ours to close.
  if (GetFileType(file) != FILE_TYPE_DISK || !GetFileInformationByHandle(file, &info) ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    CloseHandle(file);
    errno = EINVAL;
    return false;
  }
  // On success the descriptor owns the handle; on failure it must be closed directly.
  fd_ = _open_osfhandle(reinterpret_cast<intptr_t>(file), _O_RDONLY);
  if (fd_ < 0) {
    CloseHandle(file);
    errno = EMFILE;
    return false;
  }
  set_size((static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow);
  device_ = info.dwVolumeSerialNumber;
  inode_ = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  // The `sec` fields hold whole tick counts here, and ctime_sec_ holds the creation time; same()
  // must compare them in that form.
  mtime_sec_ = ticks(info.ftLastWriteTime);
  ctime_sec_ = ticks(info.ftCreationTime);
  return true;
}

long FileSource::read(void *context, std::uint64_t offset, void *buffer, std::size_t n) noexcept {
  HANDLE file = handle_of(static_cast<FileSource *>(context)->fd_);
  std::size_t done = 0;
  while (done < n) {
    const std::size_t left = n - done;
    // ReadFile counts in a DWORD, so one turn asks for at most 1 GiB; a 1.5 GiB read takes a
    // second turn for the rest.
    const DWORD ask = left > 0x40000000u ? 0x40000000u : static_cast<DWORD>(left);
    OVERLAPPED at{};
    // The offset travels with each call, split in two: 0x100000010 becomes high 1, low 0x10.
    at.Offset = static_cast<DWORD>(offset + done);
    at.OffsetHigh = static_cast<DWORD>((offset + done) >> 32);
    DWORD got = 0;
    if (!ReadFile(file, static_cast<char *>(buffer) + done, ask, &got, &at)) {
      // With an explicit offset, reading at the end of the file fails with this code; it counts as
      // the end, and the bytes so far are returned.
      if (GetLastError() == ERROR_HANDLE_EOF)
        break;
      set_errno_from_host();
      return -1;
    }
    if (got == 0)
      break;
    done += got;
  }
  return static_cast<long>(done);
}

// Queries the open handle again and compares size, volume, file index and both times with those
// open() stored; a failed query counts as changed.
bool FileSource::same(void *context) noexcept {
  const auto *self = static_cast<FileSource *>(context);
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(handle_of(self->fd_), &info))
    return false;
  const std::uint64_t size =
      (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  const std::uint64_t index =
      (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  return size == self->size() && info.dwVolumeSerialNumber == self->device_ &&
         index == self->inode_ && ticks(info.ftLastWriteTime) == self->mtime_sec_ &&
         ticks(info.ftCreationTime) == self->ctime_sec_;
}

} // namespace vemi::readers
