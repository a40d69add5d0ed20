// UTF-8 and UTF-16 text for the Windows tests, which hand names to the
// host's wide calls and read its answers back.
#pragma once

#include <windows.h>

#include <cstddef>
#include <string>

namespace vemi_test {

// `utf8` in UTF-16; an empty text where it is not valid UTF-8.
inline std::wstring wide(const std::string &utf8) {
  const int units = MultiByteToWideChar(CP_UTF8, 0, utf8.c_str(), -1, nullptr, 0);
  if (units <= 0)
    return {};
  std::wstring out(static_cast<std::size_t>(units), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.c_str(), -1, out.data(), units);
  out.resize(static_cast<std::size_t>(units) - 1);
  return out;
}

// `text` in UTF-8; an empty text where it is not valid UTF-16.
inline std::string utf8(const std::wstring &text) {
  const int bytes = WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, nullptr, 0, nullptr, nullptr);
  if (bytes <= 0)
    return {};
  std::string out(static_cast<std::size_t>(bytes), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, out.data(), bytes, nullptr, nullptr);
  out.resize(static_cast<std::size_t>(bytes) - 1);
  return out;
}

} // namespace vemi_test
