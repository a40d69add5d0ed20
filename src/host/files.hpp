// Opening files and asking about them the host's way. Names are UTF-8; a
// host whose file calls take another encoding converts them.
#pragma once

#if !defined(_WIN32)
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#endif

#include <cstdint>

namespace vemi {

// A descriptor for reading `filename`, or -1 with errno set. The open never
// blocks (a FIFO where a file was expected) and never takes a terminal, and
// the bytes are read as they are (no line ends translated, no end at ^Z).
int host_open_for_reading(const char *filename) noexcept;

// A descriptor that appends to `filename`, made when it is missing (mode
// 0644 where the host has modes), or -1 with errno set.
int host_open_for_appending(const char *filename) noexcept;

// Makes the reads of a descriptor from host_open_for_reading block as usual.
void host_make_blocking(int fd) noexcept;

// 0 when `filename` names something that is there (and, with `readable`,
// that the process may read), else the errno value of the failure: ENOENT or
// ENOTDIR for a name that names nothing.
int host_access(const char *filename, bool readable) noexcept;

// The type bits (those of S_IFMT) of what `filename` names once links are
// followed; 0 when nothing is there or the host cannot tell.
unsigned host_file_type(const char *filename) noexcept;

// Why `filename` can name no file on this host, as a text for an error's
// detail; null when it can.
const char *host_name_problem(const char *filename) noexcept;

// What tells the file open as `fd` from every other: its device and inode,
// or on Windows its volume and file index. False when the host cannot tell.
bool host_file_identity(int fd, std::uint64_t &device, std::uint64_t &file) noexcept;

#if !defined(_WIN32)
inline bool host_file_identity(int fd, std::uint64_t &device, std::uint64_t &file) noexcept {
  struct stat info {};
  if (fstat(fd, &info) != 0)
    return false;
  device = static_cast<std::uint64_t>(info.st_dev);
  file = static_cast<std::uint64_t>(info.st_ino);
  return true;
}

inline const char *host_name_problem(const char *) noexcept { return nullptr; }

inline int host_access(const char *filename, bool readable) noexcept {
  return access(filename, readable ? R_OK : F_OK) == 0 ? 0 : errno;
}

inline unsigned host_file_type(const char *filename) noexcept {
  struct stat info {};
  if (stat(filename, &info) != 0)
    return 0;
  return static_cast<unsigned>(info.st_mode) & S_IFMT;
}
#endif

} // namespace vemi
