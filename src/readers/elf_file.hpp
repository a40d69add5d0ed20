// An ELF file as the readers see it: its header and program headers, checked
// against the file, and windows of bytes read on demand. Nothing read from
// the file is trusted: every offset, size and count is checked before use.
#pragma once

#include <cstddef>
#include <cstdint>

#include "foundation/attributes.hpp"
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
  void set(ReadStatus why, const char *format, ...) noexcept VEMI_PRINTF(3, 4);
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

struct Segment {
  std::uint32_t type;
  std::uint64_t offset, vaddr, filesz, memsz, align;
};

inline constexpr std::uint32_t pt_load = 1, pt_dynamic = 2, pt_note = 4;

class ElfFile {
public:
  explicit ElfFile(ReadSource &source) noexcept : source_(source) {}

  // Reads and checks the header and the program headers.
  bool open(ReadFailure &failure) noexcept;

  ReadSource &source() noexcept { return source_; }
  std::uint64_t size() const noexcept { return source_.size(); }
  bool is64() const noexcept { return is64_; }
  std::size_t word_size() const noexcept { return is64_ ? 8 : 4; }
  std::size_t segment_count() const noexcept { return segment_count_; }
  const Segment &segment(std::size_t i) const noexcept { return segments_.get()[i]; }
  std::uint64_t section_offset() const noexcept { return shoff_; }
  std::size_t section_count() const noexcept { return shnum_; }
  std::size_t section_entry_size() const noexcept { return shentsize_; }

  // Integers of the file's byte order.
  std::uint64_t u16(const unsigned char *p) const noexcept;
  std::uint64_t u32(const unsigned char *p) const noexcept;
  std::uint64_t u64(const unsigned char *p) const noexcept;
  std::uint64_t word(const unsigned char *p) const noexcept { return is64_ ? u64(p) : u32(p); }

  // The file offset of the virtual address `address`, with the number of
  // bytes from there that the file holds in the same loadable segment. False
  // when no loadable segment holds it in the file.
  bool file_offset(std::uint64_t address, std::uint64_t &offset,
                   std::uint64_t &available) const noexcept;

  // Reads exactly `n` bytes at `offset` (checked to lie in the file) into `buffer`.
  bool read_exact(std::uint64_t offset, void *buffer, std::size_t n, ReadFailure &failure) noexcept;

  // The final check of a read: false, with `failure` set, when the file
  // changed while it was read.
  bool finish(ReadFailure &failure) noexcept;

private:
  ReadSource &source_;
  bool is64_ = false, big_endian_ = false;
  owned<Segment> segments_;
  std::size_t segment_count_ = 0;
  std::uint64_t shoff_ = 0;
  std::size_t shnum_ = 0, shentsize_ = 0;
};

// True when [offset, offset + size) lies inside a file of `file_size` bytes.
inline bool in_file(std::uint64_t offset, std::uint64_t size, std::uint64_t file_size) noexcept {
  return offset <= file_size && size <= file_size - offset;
}

} // namespace vemi::readers
