// What every reader of module files shares: the outcome of a read, and
// windows of bytes read on demand from a source. Nothing read is trusted:
// every offset, size and count is checked before use.
#pragma once

#include <cstddef>
#include <cstdint>

#include "foundation/memory.hpp"
#include "readers/read_source.hpp"

namespace vemi::readers {

enum class ReadStatus {
  ok,
  no_memory,  // an allocation failed
  unreadable, // the host refused a read
  malformed,  // not a module file, or one that breaks its own rules
  changed,    // the file changed while it was read
};

// Why a read failed, in words for the error detail.
struct ReadFailure {
  ReadStatus status = ReadStatus::ok;
  char detail[256] = {};
  // Records the first failure only: a later one is its consequence.
  void set(ReadStatus why, const char *format, ...) noexcept __attribute__((format(printf, 3, 4)));
  bool failed() const noexcept { return status != ReadStatus::ok; }
};

// A window of the source, refilled on demand: each read takes `chunk` bytes
// or what the request needs, at most `capacity`.
class Window {
public:
  Window(ReadSource &source, std::size_t chunk, std::size_t capacity) noexcept
      : source_(source), chunk_(chunk), capacity_(capacity) {}
  // `n` bytes at `offset`, which the caller has checked to lie in the file;
  // null (and `failure` set) when they cannot be read. Valid until the next
  // call. `n` is at most the capacity.
  const unsigned char *get(std::uint64_t offset, std::size_t n, ReadFailure &failure) noexcept;
  // The NUL-terminated string at `offset` of the string table [table, table
  // + table_size), which lies in the file; null when it does not end inside
  // the table or within the capacity.
  const char *string(std::uint64_t table, std::uint64_t table_size, std::uint64_t offset,
                     ReadFailure &failure) noexcept;

private:
  bool fill(std::uint64_t offset, std::size_t n, ReadFailure &failure) noexcept;

  ReadSource &source_;
  std::size_t chunk_, capacity_;
  owned<unsigned char> buffer_;
  std::size_t allocated_ = 0;
  std::uint64_t base_ = 0;
  std::size_t length_ = 0;
};

// True when [offset, offset + size) lies inside a file of `file_size` bytes.
inline bool in_file(std::uint64_t offset, std::uint64_t size, std::uint64_t file_size) noexcept {
  return offset <= file_size && size <= file_size - offset;
}

// Reads exactly `n` bytes at `offset` (checked to lie in the source) into
// `buffer`.
bool read_exact(ReadSource &source, std::uint64_t offset, void *buffer, std::size_t n,
                ReadFailure &failure) noexcept;

// The final check of a read: false, with `failure` set, when a failure is
// recorded already or the source changed while it was read.
bool finish_reading(ReadSource &source, ReadFailure &failure) noexcept;

} // namespace vemi::readers
