// The last-error message, as the library itself sets and tests it, and the
// detail that explains it.
#pragma once

#include <cstddef>

#include "vemi.h"

namespace vemi {

// Points the last error at the built-in message of `code`; the message has
// no detail.
inline void set_error(int code) noexcept { qx__set_last_error(qx__error_string(code)); }

// Tells whether the pending message is the built-in one of `code` (by pointer).
inline bool error_is(int code) noexcept { return qx__get_last_error() == qx__error_string(code); }

// Copies a message of the host into storage the library owns and returns the
// copy (null for null). The host's own text dies at its next call; the copy
// stays unchanged until a fixed number of later host messages have been kept,
// so a pointer saved and restored around a host call stays readable.
const char *keep_host_message(const char *text) noexcept;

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
void set_error_with_detailf(int code, const char *format, ...) noexcept
    __attribute__((format(printf, 2, 3)));

// Replaces the detail of the pending message, which stays as it is.
void attach_detail(Detail *detail) noexcept;

// The detail of the pending message (or of the one qx_dlerror last
// returned), or null.
Detail *pending_detail() noexcept;

// Puts back a message and its detail, of which the caller holds one
// reference (given up here).
inline void restore_pending_error(const char *message, Detail *retained) noexcept;

// The pending message with its detail, kept to be put back: a step that
// tries alternatives restores it when a later one succeeds.
class SavedError {
public:
  inline SavedError() noexcept;
  ~SavedError() { release_detail(detail_); }
  SavedError(const SavedError &) = delete;
  SavedError &operator=(const SavedError &) = delete;

  const char *message() const noexcept { return message_; }
  inline void restore() const noexcept;

private:
  const char *message_;
  Detail *detail_;
};

} // namespace vemi

#include "state.hpp"

namespace vemi {

// Within the library's own calls, which hold the lock already.
inline SavedError::SavedError() noexcept
    : message_(last_error_slot()), detail_(retain_detail(last_detail_slot())) {}

inline void SavedError::restore() const noexcept {
  last_error_slot() = message_;
  if (Detail *&slot = last_detail_slot(); slot != detail_) {
    Detail *old = slot;
    slot = retain_detail(detail_);
    release_detail(old);
  }
}

inline void restore_pending_error(const char *message, Detail *retained) noexcept {
  last_error_slot() = message;
  Detail *&slot = last_detail_slot();
  if (slot == retained) {
    release_detail(retained);
    return;
  }
  Detail *old = slot;
  slot = retained;
  release_detail(old);
}

} // namespace vemi
