// The reader of module archive descriptor files.
#pragma once

#include <cstdio>

namespace vemi {

// Reads `file` to its end. The four strings must hold null and *installed 1 on
// entry; they receive the values read (owned by the caller, also on failure).
// 0 read, 1 not readable.
int parse_archive_descriptor(std::FILE *file, char **dlname, char **old_library, char **libdir,
                             char **dependency_libs, int *installed) noexcept;

// Frees *dest and stores the quoted value read from `str` (null when absent).
// 0, or 1 when the value is malformed or no memory is left.
int trim(char **dest, const char *str) noexcept;

} // namespace vemi
