// The reader of module archive descriptor files.
#pragma once

#include <cstddef>
#include <cstdio>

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

// Where and why a descriptor could not be read: the line (from 1) and what
// is wrong with it; `what` stays null when memory ran out.
struct DescriptorProblem {
  long line = 0;
  const char *what = nullptr;
};

// Reads `file` to its end. The four strings must hold null and *installed 1 on
// entry; they receive the values read (owned by the caller, also on failure).
// 0 read, 1 not readable (and *problem, when given, says why).
int parse_archive_descriptor(std::FILE *file, char **dlname, char **old_library, char **libdir,
                             char **dependency_libs, int *installed,
                             DescriptorProblem *problem = nullptr) noexcept;

// Frees *dest and stores the quoted value read from `str` (null when absent).
// 0, or 1 when the value is malformed, longer than longest_value or no memory
// is left.
int trim(char **dest, const char *str) noexcept;

} // namespace vemi
