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

// Adds to `out` the pairs that the notes of `elf` declare for the module
// `module_name` (those of other modules linked into the same file are left
// out). False, with `failure` set, when a note is malformed or the file
// cannot be read.
bool read_metadata_notes(ElfFile &elf, const char *module_name, Metadata &out,
                         ReadFailure &failure) noexcept;

} // namespace vemi::readers
