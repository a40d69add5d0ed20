/*
 * Converts names between UTF-8 and UTF-16 strictly, refusing malformed text instead of replacing
 * characters, and judges file names by Windows' rules. The heap conversions measure first,
 * allocate with rt_malloc, then convert; their result is the caller's to rt_free. Null means
 * either bad text or no memory, which is_utf8 tells apart for a UTF-8 input. The name checks look
 * only at the part after the last separator.
 */
#include "host/windows/wide.hpp"

#include <windows.h>

#include <climits>
#include <cstring>

#include "foundation/alloc_seam.hpp"
#include "host/files.hpp"

namespace vemi {

wchar_t *to_wide(const char *text) noexcept {
  // The length -1 makes the count include the terminator, so even an empty text gives 1 and 0 can
  // only mean failure.
  const int units = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, -1, nullptr, 0);
  if (units <= 0)
    return nullptr;
  auto *wide = static_cast<wchar_t *>(rt_malloc(static_cast<std::size_t>(units) * sizeof(wchar_t)));
  if (wide == nullptr)
    return nullptr;
  if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, -1, wide, units) != units) {
    rt_free(wide);
    return nullptr;
  }
  return wide;
}

ShortWideText::ShortWideText(const char *text) noexcept {
  // This fails for a text too long for room_ as well as for bad UTF-8; to_wide then sorts them
  // out, leaving text_ null if it fails too.
  if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, -1, room_, room) > 0)
    text_ = room_;
  else
    text_ = heap_ = to_wide(text);
}

bool is_utf8(const char *text) noexcept {
  return MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, -1, nullptr, 0) > 0;
}

char *to_utf8(const wchar_t *text, std::size_t length) noexcept {
  // A UTF-16 unit takes at most three bytes in UTF-8, so under this bound the byte count fits an
  // int.
  if (length > static_cast<std::size_t>(INT_MAX / 4))
    return nullptr;
  const int units = static_cast<int>(length);
  // The host call reports a length of 0 as an error, so an empty text skips it and becomes "".
  const int bytes = units == 0 ? 0
                               : WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text, units,
                                                     nullptr, 0, nullptr, nullptr);
  if (units != 0 && bytes <= 0)
    return nullptr;
  auto *utf8 = static_cast<char *>(rt_malloc(static_cast<std::size_t>(bytes) + 1));
  if (utf8 == nullptr)
    return nullptr;
  if (units != 0 && WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text, units, utf8, bytes,
                                        nullptr, nullptr) != bytes) {
    rt_free(utf8);
    return nullptr;
  }
  utf8[bytes] = '\0';
  return utf8;
}

} // namespace vemi

namespace vemi {
namespace {

bool same_ascii_letters(const char *text, std::size_t length, const char *upper) noexcept {
  for (std::size_t i = 0; i < length; ++i) {
    char c = text[i];
    if (c >= 'a' && c <= 'z')
      c = static_cast<char>(c - 'a' + 'A');
    if (c != upper[i] || upper[i] == '\0')
      return false;
  }
  return upper[length] == '\0';
}

const char *last_part(const char *filename) noexcept {
  const char *part = filename;
  // A colon separates only as the second character: "C:nul" gives "nul", while "ab:c" stays whole.
  for (const char *p = filename; *p != '\0'; ++p)
    if (*p == '\\' || *p == '/' || (p == filename + 1 && *p == ':'))
      part = p + 1;
  return part;
}

} // namespace

bool names_device(const char *filename) noexcept {
  const char *part = last_part(filename);
  // The device's name ends at the first dot; spaces in front of it do not count.
  std::size_t length = 0;
  // For "nul .txt" the length goes from 4 to 3, and "nul" matches NUL.
  while (part[length] != '\0' && part[length] != '.')
    ++length;
  while (length > 0 && part[length - 1] == ' ')
    --length;
  static constexpr const char *devices[] = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
  for (const char *device : devices)
    if (same_ascii_letters(part, length, device))
      return true;
  if (length == 4 && (same_ascii_letters(part, 3, "COM") || same_ascii_letters(part, 3, "LPT")))
    return part[3] >= '1' && part[3] <= '9';
  return false;
}

const char *host_name_problem(const char *filename) noexcept {
  if (!is_utf8(filename))
    return "the name is not valid UTF-8";
  const char *part = last_part(filename);
  const std::size_t length = std::strlen(part);
  const bool dots_only =
      (length == 1 && part[0] == '.') || (length == 2 && part[0] == '.' && part[1] == '.');
  // "a." is refused, but ".", ".." and a name ending in a separator pass.
  if (length > 0 && !dots_only && (part[length - 1] == '.' || part[length - 1] == ' '))
    return "Windows drops the dot or space at the end of a file name, so no file has this one";
  return nullptr;
}

} // namespace vemi
