// Where the readers get their bytes: a file read with pread, never mapped (a
// file truncated under a mapping kills the reader with a bus error), or, for
// tests and fuzzing, any other source of the same shape.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vemi::readers {

// A source is a pair of functions over a context, so that the library (built
// without run-time type information) and its tests share it freely.
class ReadSource {
public:
  struct Operations {
    // Reads up to `n` bytes at `offset` into `buffer`: the count read, or -1.
    long (*read_at)(void *context, std::uint64_t offset, void *buffer, std::size_t n) noexcept;
    // False once the source is seen to differ from what it was when reading
    // began (its size, its times).
    bool (*unchanged)(void *context) noexcept;
  };
  ReadSource(const Operations &operations, void *context, std::uint64_t size) noexcept
      : operations_(&operations), context_(context), size_(size) {}

  // The size of the source when reading began.
  std::uint64_t size() const noexcept { return size_; }
  // Reads that fall inside the first bytes of the source (the ELF header,
  // the program headers and, in most modules, the notes) are served from
  // one read of them.
  long read_at(std::uint64_t offset, void *buffer, std::size_t n) noexcept;
  // Where the bytes served from the first read end (0 before it).
  std::uint64_t head_end() const noexcept {
    return head_length_ > 0 ? static_cast<std::uint64_t>(head_length_) : 0;
  }
  bool unchanged() noexcept { return operations_->unchanged(context_); }
  // How many reads reached the source itself.
  unsigned long reads() const noexcept { return reads_; }

protected:
  void set_size(std::uint64_t size) noexcept { size_ = size; }

private:
  static constexpr std::size_t head_capacity = 4096;
  const Operations *operations_;
  void *context_;
  std::uint64_t size_;
  long head_length_ = -2; // -2: not read yet; -1: the read failed
  unsigned long reads_ = 0;
  unsigned char head_[head_capacity];
};

// A file opened read-only. `open` fails (false, errno set) for a file that
// cannot be opened or is no regular file.
class FileSource : public ReadSource {
public:
  FileSource() noexcept;
  ~FileSource();
  FileSource(const FileSource &) = delete;
  FileSource &operator=(const FileSource &) = delete;

  bool open(const char *path) noexcept;

private:
  static long read(void *context, std::uint64_t offset, void *buffer, std::size_t n) noexcept;
  static bool same(void *context) noexcept;
  static const Operations operations;

  int fd_ = -1;
  std::uint64_t device_ = 0, inode_ = 0;
  long long mtime_sec_ = 0, mtime_nsec_ = 0, ctime_sec_ = 0, ctime_nsec_ = 0;
};

// Bytes in memory (fuzzing, tests).
class MemorySource : public ReadSource {
public:
  MemorySource(const void *data, std::size_t size) noexcept
      : ReadSource(operations, this, size), data_(static_cast<const unsigned char *>(data)) {}
  MemorySource(const MemorySource &) = delete;
  MemorySource &operator=(const MemorySource &) = delete;

  static long read(void *context, std::uint64_t offset, void *buffer, std::size_t n) noexcept;

private:
  static bool same(void *) noexcept { return true; }
  static constexpr Operations operations{read, same};
  const unsigned char *data_;
};

} // namespace vemi::readers
