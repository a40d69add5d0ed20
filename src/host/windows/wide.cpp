#include "host/windows/wide.hpp"

#include <windows.h>

#include <climits>

#include "foundation/alloc_seam.hpp"

namespace vemi {

wchar_t *to_wide(const char *text) noexcept {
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

char *to_utf8(const wchar_t *text, std::size_t length) noexcept {
  if (length > static_cast<std::size_t>(INT_MAX / 4))
    return nullptr;
  const int units = static_cast<int>(length);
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
