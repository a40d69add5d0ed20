// The reader of module archive descriptor files.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string_view>

#include "foundation/memory.hpp"

namespace vemi {

// The values a descriptor holds; each null when absent.
struct DescriptorValues {
  owned_str dlname, old_library, libdir, dependency_libs;
  int installed = 1;
};

// Where a reading gave up: the line (counted from 1; 0 before the first) and
// the key of that line whose value could not be taken ("libdir", without its
// '='). The key is empty when the line itself could not be read (too long,
// out of memory).
struct DescriptorStop {
  std::size_t line = 0;
  std::string_view key;
};

// Reads `file` to its end into `values` (which must be empty on entry). The
// values read stay in `values` also on failure. 0 read, or 1 not readable,
// with the place it stopped in *stop when given.
int parse_archive_descriptor(std::FILE *file, DescriptorValues &values,
                             DescriptorStop *stop = nullptr) noexcept;

// Frees *dest and stores the quoted value read from `str` (null when absent).
// 0, or 1 when the value is malformed or no memory is left.
int trim(char **dest, const char *str) noexcept;

} // namespace vemi
