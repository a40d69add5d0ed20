// The metadata notes of an ELF module: found through the program headers, so
// that a stripped file keeps them.
#pragma once

#include "readers/elf_file.hpp"
#include "readers/metadata.hpp"

namespace vemi::readers {

// The owner and type of the notes that QX_MODULE_METADATA writes. The
// description holds three NUL-terminated strings: module, key, value.
inline constexpr char metadata_note_owner[] = "vemi";
inline constexpr unsigned metadata_note_type = 1;

// Bytes of the file that hold notes: an ELF note segment, or a section that
// holds the same notes in another kind of file.
struct NoteArea {
  std::uint64_t offset, size;
  std::uint64_t alignment; // 8, or 4 for any other value
  bool big_endian;
  // Zero bytes too few for a note header may end it (a section padded to
  // its alignment).
  bool zero_padded;
};

// Adds to `out` the pairs of the metadata notes in `area` that are
// `module_name`'s. False, with `failure` set, when a note is malformed or the
// file cannot be read.
bool read_notes(Window &window, const NoteArea &area, const char *module_name, Metadata &out,
                ReadFailure &failure) noexcept;

// The longest metadata note read; a longer one is refused.
inline constexpr std::size_t longest_note = 1024 * 1024;

// Adds to `out` the pairs that the notes of `elf` declare for the module
// `module_name` (those of other modules linked into the same file are left
// out). False, with `failure` set, when a note is malformed or the file
// cannot be read.
bool read_metadata_notes(ElfFile &elf, const char *module_name, Metadata &out,
                         ReadFailure &failure) noexcept;

} // namespace vemi::readers
