/*
 * Checks an ELF file's header and program headers against the file's size and keeps the decoded
 * result for later questions. open does this work and has to succeed first: it settles the class
 * and byte order that the integer readers go by and fills the segment table that file_offset
 * searches. Callers then turn virtual addresses into file offsets, read bytes at those offsets and
 * end with finish. A failed check leaves its status and message in the caller's ReadFailure.
 */
#include "readers/elf_file.hpp"

#include <cstring>

namespace vemi::readers {

// The bytes 01 02 give 0x0102 in a big-endian file and 0x0201 in a little-endian one.
std::uint64_t ElfFile::u16(const unsigned char *p) const noexcept {
  return big_endian_ ? (std::uint64_t{p[0]} << 8 | p[1]) : (std::uint64_t{p[1]} << 8 | p[0]);
}

std::uint64_t ElfFile::u32(const unsigned char *p) const noexcept {
  std::uint64_t v = 0;
  // Takes the most significant byte first: index 0 upwards in a big-endian file, 3 downwards in a
  // little-endian one.
  for (int i = 0; i < 4; ++i)
    v = v << 8 | p[big_endian_ ? i : 3 - i];
  return v;
}

std::uint64_t ElfFile::u64(const unsigned char *p) const noexcept {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i)
    v = v << 8 | p[big_endian_ ? i : 7 - i];
  return v;
}

bool ElfFile::read_exact(std::uint64_t offset, void *buffer, std::size_t n,
                         ReadFailure &failure) noexcept {
  return readers::read_exact(source_, offset, buffer, n, failure);
}

// Works in two steps, because the first 16 bytes have the same layout in every ELF file and tell
// how long the rest of the header is and how to decode it.
bool ElfFile::open(ReadFailure &failure) noexcept {
  unsigned char header[64];
  if (size() < 16) {
    failure.set(ReadStatus::malformed, "not an ELF file: %llu bytes are too few",
                static_cast<unsigned long long>(size()));
    return false;
  }
  if (!read_exact(0, header, 16, failure))
    return false;
  if (std::memcmp(header,
                  "\x7f"
                  "ELF",
                  4) != 0) {
    failure.set(ReadStatus::malformed, "not an ELF file: it does not begin with the ELF magic");
    return false;
  }
  if (header[4] != 1 && header[4] != 2) {
    failure.set(ReadStatus::malformed, "an ELF file of unknown class %u", header[4]);
    return false;
  }
  if (header[5] != 1 && header[5] != 2) {
    failure.set(ReadStatus::malformed, "an ELF file of unknown byte order %u", header[5]);
    return false;
  }
  if (header[6] != 1) {
    failure.set(ReadStatus::malformed, "an ELF file of unknown version %u", header[6]);
    return false;
  }
  // Both must be set before the first u16, u32 or u64 below, which choose their byte order by
  // big_endian_.
  is64_ = header[4] == 2;
  big_endian_ = header[5] == 2;
  const std::size_t header_size = is64_ ? 64 : 52;
  if (size() < header_size) {
    failure.set(ReadStatus::malformed, "a truncated ELF file: its header needs %zu bytes",
                header_size);
    return false;
  }
  // The remaining 48 or 36 bytes go behind the first 16, so the indexes below are offsets from the
  // start of the file.
  if (!read_exact(16, header + 16, header_size - 16, failure))
    return false;

  const std::uint64_t type = u16(header + 16);
  std::uint64_t phoff, phentsize, phnum;
  if (is64_) {
    phoff = u64(header + 32);
    shoff_ = u64(header + 40);
    phentsize = u16(header + 54);
    phnum = u16(header + 56);
    shentsize_ = u16(header + 58);
    shnum_ = u16(header + 60);
  } else {
    phoff = u32(header + 28);
    shoff_ = u32(header + 32);
    phentsize = u16(header + 42);
    phnum = u16(header + 44);
    shentsize_ = u16(header + 46);
    shnum_ = u16(header + 48);
  }
  if (type != 2 && type != 3) {
    failure.set(ReadStatus::malformed,
                "an ELF file of type %llu, neither a shared object nor an executable",
                static_cast<unsigned long long>(type));
    return false;
  }
  const std::size_t entry = is64_ ? 56 : 32;
  // In ELF the count 0xffff means that the real number is kept in the first section header; such a
  // file is refused.
  if (phnum == 0 || phnum == 0xffff) {
    failure.set(ReadStatus::malformed, "an ELF file with %s program headers",
                phnum == 0 ? "no" : "too many");
    return false;
  }
  // Larger entries are accepted: the table is stepped through by phentsize, while only the first
  // `entry` bytes of each are decoded.
  if (phentsize < entry) {
    failure.set(ReadStatus::malformed, "program headers of %llu bytes, fewer than %zu",
                static_cast<unsigned long long>(phentsize), entry);
    return false;
  }
  // Both factors are 16-bit values, so their product cannot overflow 64 bits.
  if (phoff < header_size || !in_file(phoff, phnum * phentsize, size())) {
    failure.set(ReadStatus::malformed,
                "the program header table (offset %llu, %llu entries) lies %s",
                static_cast<unsigned long long>(phoff), static_cast<unsigned long long>(phnum),
                phoff < header_size ? "over the ELF header" : "past the end of the file");
    return false;
  }
  // Section headers are read only where the program headers say too little;
  // a table that does not fit is left unused.
  if (shentsize_ < (is64_ ? 64u : 40u) || !in_file(shoff_, shnum_ * shentsize_, size()) ||
      shoff_ < header_size)
    shnum_ = 0;

  segments_.reset(static_cast<Segment *>(rt_malloc(phnum * sizeof(Segment))));
  if (!segments_) {
    failure.set(ReadStatus::no_memory, "no memory for %llu program headers",
                static_cast<unsigned long long>(phnum));
    return false;
  }
  const std::uint64_t table_size = phnum * phentsize;
  Window window(source_, table_size < 64 * 1024 ? static_cast<std::size_t>(table_size) : 64 * 1024,
                64 * 1024);
  for (std::uint64_t i = 0; i < phnum; ++i) {
    const unsigned char *p = window.get(phoff + i * phentsize, entry, failure);
    if (p == nullptr)
      return false;
    Segment &s = segments_.get()[i];
    s.type = static_cast<std::uint32_t>(u32(p));
    // The 64-bit entry has its flags right behind the type, which moves the offset to byte 8; the
    // 32-bit entry has them at byte 24. Flags and physical address are not kept.
    if (is64_) {
      s.offset = u64(p + 8);
      s.vaddr = u64(p + 16);
      s.filesz = u64(p + 32);
      s.memsz = u64(p + 40);
      s.align = u64(p + 48);
    } else {
      s.offset = u32(p + 4);
      s.vaddr = u32(p + 8);
      s.filesz = u32(p + 16);
      s.memsz = u32(p + 20);
      s.align = u32(p + 28);
    }
  }
  // Set only once every entry is decoded, so a read that fails midway does not expose a
  // half-filled table through the count.
  segment_count_ = static_cast<std::size_t>(phnum);
  return true;
}

// With a segment at offset 0x1000, address 0x401000 and 0x500 bytes in the file, address 0x401200
// gives offset 0x1200 and 0x300 bytes available. The first segment that fits wins.
bool ElfFile::file_offset(std::uint64_t address, std::uint64_t &offset,
                          std::uint64_t &available) const noexcept {
  for (std::size_t i = 0; i < segment_count_; ++i) {
    const Segment &s = segments_.get()[i];
    // Compares the distance from vaddr, not a sum that could wrap. The bound is filesz, not memsz,
    // since memory beyond filesz is zero-filled and has no bytes in the file.
    if (s.type != pt_load || address < s.vaddr || address - s.vaddr >= s.filesz)
      continue;
    const std::uint64_t delta = address - s.vaddr;
    // An address that maps exactly to the end of the file passes with 0 bytes available, so
    // callers must compare `available` with what they need.
    if (s.offset > size() || delta > size() - s.offset)
      continue;
    offset = s.offset + delta;
    const std::uint64_t in_segment = s.filesz - delta;
    const std::uint64_t in_file_rest = size() - offset;
    available = in_segment < in_file_rest ? in_segment : in_file_rest;
    return true;
  }
  return false;
}

bool ElfFile::finish(ReadFailure &failure) noexcept { return finish_reading(source_, failure); }

} // namespace vemi::readers
