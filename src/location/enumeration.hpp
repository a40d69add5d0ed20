// Listing the module names of the search directories.
#pragma once

#include <cstddef>

namespace vemi {

// Worker of the directory search: lists one directory (data1 the caller's
// function, data2 its data) and reports its stems in sorted order.
int enumerate_dir(char *dirnam, void *data1, void *data2) noexcept;

// Length of the stem of `name` (its first `len` bytes): at most one version
// suffix and one extension removed, position 0 never removed.
std::size_t module_stem_length(const char *name, std::size_t len) noexcept;

} // namespace vemi
