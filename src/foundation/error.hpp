// The last-error message, as the library itself sets and tests it.
#pragma once

#include "vemi.h"

namespace vemi {

// Points the last error at the built-in message of `code`.
inline void set_error(int code) noexcept { qx__set_last_error(qx__error_string(code)); }

// The calling thread's pending message, left pending. Unlike
// qx__get_last_error, it does not count as handing the message out: what the
// library only looks at, it may still throw away.
const char *pending_error() noexcept;

// Tells whether the pending message is the built-in one of `code` (by pointer).
inline bool error_is(int code) noexcept { return pending_error() == qx__error_string(code); }

// The pending error of a step that must leave it as it found it: saved
// before the step, put back after it.
struct SavedError {
  const char *message;
};
SavedError save_error() noexcept;
void restore_error(const SavedError &saved) noexcept;

// Copies a message of the host into the calling thread's storage and returns
// the copy (null for null), to be made the pending error at once. The host's
// own text dies at its next call. A text longer than the storage keeps its
// first bytes and ends in "..." (max_host_message bytes in all). When the
// thread has no storage and none can be had, the result is the built-in
// "not enough memory".
const char *keep_host_message(const char *text) noexcept;
inline constexpr unsigned max_host_message = 1023;

} // namespace vemi
