// The reader of module archive descriptor files.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string_view>

#include "foundation/memory.hpp"
#include "location/dir_search.hpp"

namespace vemi {

// The longest value the reader takes, in bytes between its quotes; a longer
// one makes the file unreadable with "internal buffer overflow". Lines the
// reader skips are read past, not stored, so reading a file holds memory in
// proportion to the values it keeps.
inline constexpr std::size_t longest_value = std::size_t{1} << 20;

// Opens a descriptor file for reading without ever blocking: the file is
// opened non-blocking and kept only when the open descriptor is a regular
// file, so a FIFO, a directory or a device is never read. The stream, or null
// with *kind saying what the name stands for (missing when it could not be
// opened at all).
std::FILE *open_descriptor_file(const char *filename, FileKind *kind) noexcept;

// The values a descriptor holds; each null when absent.
struct DescriptorValues {
  owned_str dlname, old_library, libdir, dependency_libs;
  bool installed = true;
};

// Where a reading gave up: the line (counted from 1; 0 before the first) and
// the key of that line whose value could not be taken ("libdir", without its
// '='). The key is empty when the line was one the reader skips.
struct DescriptorStop {
  std::size_t line = 0;
  std::string_view key;
};

// Reads `file` to its end into `values` (which must be empty on entry). The
// values read stay in `values` also on failure. 0 read, or 1 not readable,
// with the place it stopped in *stop when given.
int parse_archive_descriptor(std::FILE *file, DescriptorValues &values,
                             DescriptorStop *stop = nullptr) noexcept;

// Replaces `dest` with the quoted value read from `str` (empty when absent).
// 0, or 1 when the value is malformed, longer than longest_value or no memory
// is left (`dest` is then empty).
int trim(owned_str &dest, const char *str) noexcept;

} // namespace vemi
