// The last-error message, as the library itself sets and tests it, and the
// detail that explains it.
#pragma once

#include <cstddef>

#include "foundation/attributes.hpp"
#include "vemi.h"

namespace vemi {

struct Explanation;

// Points the last error at the built-in message of `code`; the message has
// no detail.
inline void set_error(int code) noexcept { qx__set_last_error(qx__error_string(code)); }

// The calling thread's pending message, left pending. Unlike
// qx__get_last_error, it does not count as handing the message out: what the
// library only looks at, it may still throw away.
const char *pending_error() noexcept;

// Tells whether the pending message is the built-in one of `code` (by pointer).
inline bool error_is(int code) noexcept { return pending_error() == qx__error_string(code); }

// Copies a message of the host into the calling thread's storage and returns
// the copy (null for null), to be made the pending error at once. The host's
// own text dies at its next call. A text longer than the storage keeps its
// first bytes and ends in "..." (max_host_message bytes in all). When the
// thread has no storage and none can be had, the result is the built-in
// "not enough memory".
const char *keep_host_message(const char *text) noexcept;
inline constexpr unsigned max_host_message = 1023;

// ---- Details ---------------------------------------------------------------

// The longest detail, in bytes without its terminating NUL; a longer one ends
// in a line "... N more" that counts the lines left out.
inline constexpr std::size_t max_detail_length = 16 * 1024 - 1;

// An explanation of one message: a counted text, shared by the pending error
// and every saved copy of it, freed with the last of them.
struct Detail {
  unsigned refs;
  std::size_t length;
  char *text() noexcept { return reinterpret_cast<char *>(this + 1); }
};

// A detail holding `text` (cut to max_detail_length as above), or null when
// the text is empty or there is no memory for it: an explanation is never
// worth a failure of its own.
Detail *make_detail(const char *text, std::size_t length) noexcept;
inline Detail *retain_detail(Detail *detail) noexcept {
  if (detail != nullptr)
    ++detail->refs;
  return detail;
}
void release_detail(Detail *detail) noexcept;

// Makes `message` the pending error with `detail` (one reference taken over;
// null for none).
void set_pending_error(const char *message, Detail *detail) noexcept;

// Makes the built-in message of `code`, or `message`, pending with a copy of
// `detail` as its explanation (null or empty: none).
void set_error_with_detail(int code, const char *detail) noexcept;
void set_message_with_detail(const char *message, const char *detail) noexcept;
// The same with a printf format for the detail.
void set_error_with_detailf(int code, const char *format, ...) noexcept VEMI_PRINTF(2, 3);

// Replaces the detail of the pending message, which stays as it is.
void attach_detail(Detail *detail) noexcept;

// The detail of the pending message (or of the one qx_dlerror last
// returned), or null.
Detail *pending_detail() noexcept;

// Puts back a message and its detail, of which the caller holds one
// reference (given up here).
void restore_pending_error(const char *message, Detail *retained) noexcept;

// The calling thread's explanation of the open in progress, in its block
// (allocated on this first need unless `allocate` is false); null when the
// thread has no storage.
Explanation **explanation_slot(bool allocate = true) noexcept;

// The pending message with its detail, kept to be put back: a step that
// tries alternatives restores it when a later one succeeds. A saved copy of
// a host message keeps its slot, as one handed out does.
class SavedError {
public:
  SavedError() noexcept;
  ~SavedError() { release_detail(detail_); }
  SavedError(const SavedError &) = delete;
  SavedError &operator=(const SavedError &) = delete;

  const char *message() const noexcept { return message_; }
  Detail *detail() const noexcept { return detail_; }
  void restore() const noexcept;

private:
  const char *message_;
  Detail *detail_;
};

} // namespace vemi
