// A module file read with pread, on POSIX hosts.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "readers/read_source.hpp"

namespace vemi::readers {

// Also closes a descriptor that open() obtained and then refused, because those failure paths
// leave it in fd_.
FileSource::~FileSource() {
  if (fd_ >= 0)
    ::close(fd_);
}

bool FileSource::open(const char *path) noexcept {
  // Non-blocking, so that a FIFO put where a module was expected cannot hang
  // the open; it is refused below as no regular file.
  fd_ = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd_ < 0)
    return false;
  struct stat st;
  if (::fstat(fd_, &st) != 0)
    return false;
  // fstat succeeded, so errno is set by hand for a directory, FIFO or device.
  if (!S_ISREG(st.st_mode)) {
    errno = EINVAL;
    return false;
  }
  set_size(static_cast<std::uint64_t>(st.st_size));
  device_ = st.st_dev;
  inode_ = st.st_ino;
  mtime_sec_ = st.st_mtim.tv_sec;
  mtime_nsec_ = st.st_mtim.tv_nsec;
  ctime_sec_ = st.st_ctim.tv_sec;
  ctime_nsec_ = st.st_ctim.tv_nsec;
  return true;
}

// Loops because pread may return less than asked: if 60 of 100 bytes at offset 4096 arrive, the
// next turn asks for 40 at 4156. An interrupted call is retried with `done` kept. A result below
// `n` means the file ended; -1 leaves errno from pread.
long FileSource::read(void *context, std::uint64_t offset, void *buffer, std::size_t n) noexcept {
  const int fd = static_cast<FileSource *>(context)->fd_;
  std::size_t done = 0;
  while (done < n) {
    ssize_t got = ::pread(fd, static_cast<char *>(buffer) + done, n - done,
                          static_cast<off_t>(offset + done));
    if (got < 0) {
      if (errno == EINTR)
        continue;
      return -1;
    }
    if (got == 0)
      break;
    done += static_cast<std::size_t>(got);
  }
  return static_cast<long>(done);
}

// Asks the open descriptor, not the path, and compares with what open() recorded. The change time
// also catches a write whose modification time was set back.
bool FileSource::same(void *context) noexcept {
  const auto *self = static_cast<FileSource *>(context);
  struct stat st;
  if (::fstat(self->fd_, &st) != 0)
    return false;
  return static_cast<std::uint64_t>(st.st_size) == self->size() && st.st_dev == self->device_ &&
         st.st_ino == self->inode_ && st.st_mtim.tv_sec == self->mtime_sec_ &&
         st.st_mtim.tv_nsec == self->mtime_nsec_ && st.st_ctim.tv_sec == self->ctime_sec_ &&
         st.st_ctim.tv_nsec == self->ctime_nsec_;
}

} // namespace vemi::readers
