// A PE file (a Windows DLL or program) as the readers see it: its headers and
// section table, checked against the file, and the file offsets of relative
// virtual addresses. Nothing read from the file is trusted: every offset,
// size and count is checked before use.
#pragma once

#include <cstddef>
#include <cstdint>

#include "foundation/memory.hpp"
#include "readers/read_source.hpp"
#include "readers/window.hpp"

namespace vemi::readers {

struct PeSection {
  char name[9];                  // the short name, NUL-ended ("/N" for a long one)
  std::uint32_t virtual_address; // relative to the image base
  std::uint32_t virtual_size;    // 0 in some linkers' output: the raw size counts
  std::uint32_t raw_size, raw_offset;
};

// Where a data directory lies: its address relative to the image base and
// its size.
struct PeDirectory {
  std::uint32_t rva = 0, size = 0;
  bool present() const noexcept { return rva != 0; }
};

inline constexpr std::size_t pe_export_directory = 0, pe_import_directory = 1;

class PeFile {
public:
  explicit PeFile(ReadSource &source) noexcept : source_(source) {}

  // True when the source begins as a PE file does ("MZ"), so that a reader
  // of another kind is not asked. Reads nothing else.
  static bool looks_like_pe(ReadSource &source) noexcept;

  // Reads and checks the headers and the section table.
  bool open(ReadFailure &failure) noexcept;

  ReadSource &source() noexcept { return source_; }
  std::uint64_t size() const noexcept { return source_.size(); }
  bool is64() const noexcept { return is64_; }
  std::uint32_t machine() const noexcept { return machine_; }
  std::size_t section_count() const noexcept { return section_count_; }
  const PeSection &section(std::size_t i) const noexcept { return sections_.get()[i]; }
  // The data directory `index`; absent when the file has fewer.
  PeDirectory directory(std::size_t index) const noexcept {
    return index < directory_count_ ? directories_[index] : PeDirectory{};
  }

  // The file offset of the address `rva`, with the number of bytes from there
  // that the file holds in the same section (or in the headers). False when
  // the file holds no byte of it.
  bool file_offset(std::uint64_t rva, std::uint64_t &offset,
                   std::uint64_t &available) const noexcept;

  // The final check of a read: false, with `failure` set, when the file
  // changed while it was read.
  bool finish(ReadFailure &failure) noexcept { return finish_reading(source_, failure); }

private:
  bool read_optional_header(std::uint64_t offset, std::uint32_t size,
                            ReadFailure &failure) noexcept;
  bool read_section_table(std::uint64_t offset, std::uint32_t count, ReadFailure &failure) noexcept;

  static constexpr std::size_t max_directories = 16;
  ReadSource &source_;
  bool is64_ = false;
  std::uint32_t machine_ = 0, headers_size_ = 0;
  owned<PeSection> sections_;
  std::size_t section_count_ = 0;
  PeDirectory directories_[max_directories];
  std::size_t directory_count_ = 0;
};

// Little-endian integers, as every PE file has them.
inline std::uint32_t le16(const unsigned char *p) noexcept {
  return static_cast<std::uint32_t>(p[0] | p[1] << 8);
}
inline std::uint32_t le32(const unsigned char *p) noexcept {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

} // namespace vemi::readers
