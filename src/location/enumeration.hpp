// Listing the module names of the search directories.
#pragma once

#include <cstddef>

#include "foundation/function_ref.hpp"

namespace vemi {

// Receives one module name of a listing; 0 goes on, anything else ends it.
using report_fn = FunctionRef<int(const char *filename)>;

// Worker of the directory search: lists one directory and reports its stems,
// in sorted order, to `report`.
int enumerate_dir(char *dirnam, report_fn report) noexcept;

// Length of the stem of `name` (its first `len` bytes): at most one version
// suffix and one extension removed, position 0 never removed.
std::size_t module_stem_length(const char *name, std::size_t len) noexcept;

} // namespace vemi
