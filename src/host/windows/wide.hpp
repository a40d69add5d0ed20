// UTF-8, the library's text, and UTF-16, the text of the Windows calls.
#pragma once

#include <cstddef>

#include "foundation/alloc_seam.hpp"

namespace vemi {

// `text` in UTF-16, in a new block (rt_free); null when the text is not valid
// UTF-8 or when memory runs out.
wchar_t *to_wide(const char *text) noexcept;

// True when `text` is valid UTF-8: tells a null from to_wide for bad text
// from one for want of memory.
bool is_utf8(const char *text) noexcept;

// The first `length` units of `text` in UTF-8, in a new string (rt_free);
// null when the text is not valid UTF-16 or when memory runs out.
char *to_utf8(const wchar_t *text, std::size_t length) noexcept;

// Owns a block of UTF-16 text (from to_wide, or rt_malloc).
class WideText {
public:
  WideText() noexcept = default;
  explicit WideText(wchar_t *text) noexcept : text_(text) {}
  ~WideText() { rt_free(text_); }
  WideText(const WideText &) = delete;
  WideText &operator=(const WideText &) = delete;
  explicit operator bool() const noexcept { return text_ != nullptr; }
  wchar_t *get() const noexcept { return text_; }
  // Frees the text held, and holds `text` instead.
  void reset(wchar_t *text) noexcept {
    rt_free(text_);
    text_ = text;
  }

private:
  wchar_t *text_ = nullptr;
};

// `text` in UTF-16, on the stack when it is of ordinary length (so that a
// quick look at a file allocates nothing), else in a new block; null as for
// to_wide.
class ShortWideText {
public:
  explicit ShortWideText(const char *text) noexcept;
  ~ShortWideText() { rt_free(heap_); }
  ShortWideText(const ShortWideText &) = delete;
  ShortWideText &operator=(const ShortWideText &) = delete;
  explicit operator bool() const noexcept { return text_ != nullptr; }
  const wchar_t *get() const noexcept { return text_; }

private:
  static constexpr int room = 520;
  wchar_t room_[room];
  wchar_t *heap_ = nullptr;
  const wchar_t *text_ = nullptr;
};

// True when the last part of `filename` is one of the names Windows keeps
// for its devices in every directory ("NUL", "CON", "COM1", ...), with or
// without an extension ("CON.dll").
bool names_device(const char *filename) noexcept;

} // namespace vemi
