// Versioned module file names, as the native profile's host names its
// libraries: "libfoo.so.1", "libfoo.so.1.2.3".
#pragma once

#include <cstddef>
#include <string_view>

namespace vemi {

// The length of the stem of a versioned module file name: text, then the
// module extension, then one or more runs of decimal digits each led by '.'
// ("libfoo.so.1.2" gives 6, the length of "libfoo"). 0 for every other name
// ("libfoo.so", "libfoo.so.", "libfoo.so.1a", ".so.1"), and for every name
// under the reference profile, which has no such names.
std::size_t versioned_module_stem(std::string_view base_name) noexcept;

} // namespace vemi
