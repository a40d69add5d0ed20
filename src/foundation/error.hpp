// The last-error message, as the library itself sets and tests it.
#pragma once

#include "vemi.h"

namespace vemi {

// Points the last error at the built-in message of `code`.
inline void set_error(int code) noexcept { qx__set_last_error(qx__error_string(code)); }

// Tells whether the pending message is the built-in one of `code` (by pointer).
inline bool error_is(int code) noexcept { return qx__get_last_error() == qx__error_string(code); }

// Copies a message of the host into storage the library owns and returns the
// copy (null for null). The host's own text dies at its next call; the copy
// stays unchanged until a fixed number of later host messages have been kept,
// so a pointer saved and restored around a host call stays readable.
const char *keep_host_message(const char *text) noexcept;

} // namespace vemi
