// UTF-8, the library's text, and UTF-16, the text of the Windows calls.
#pragma once

#include <cstddef>

namespace vemi {

// `text` in UTF-16, in a new block (rt_free); null when the text is not valid
// UTF-8 or when memory runs out.
wchar_t *to_wide(const char *text) noexcept;

// The first `length` units of `text` in UTF-8, in a new string (rt_free);
// null when the text is not valid UTF-16 or when memory runs out.
char *to_utf8(const wchar_t *text, std::size_t length) noexcept;

} // namespace vemi
