// An ELF file as the readers see it: its header and program headers, checked
// against the file, and windows of bytes read on demand. Nothing read from
// the file is trusted: every offset, size and count is checked before use.
#pragma once

#include <cstddef>
#include <cstdint>

#include "foundation/memory.hpp"
#include "readers/read_source.hpp"
#include "readers/window.hpp"

namespace vemi::readers {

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
  bool big_endian() const noexcept { return big_endian_; }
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

} // namespace vemi::readers
