// Views into text that never throw: the library is built without exceptions
// and needs nothing of the C++ runtime, so it does not use
// std::string_view::substr, whose range check can throw.
#pragma once

#include <cstddef>
#include <string_view>

namespace vemi {

// The part of `text` from `pos` (clamped to its end), at most `count` bytes long.
constexpr std::string_view subview(std::string_view text, std::size_t pos,
                                   std::size_t count = std::string_view::npos) noexcept {
  if (pos > text.size())
    pos = text.size();
  const std::size_t rest = text.size() - pos;
  return std::string_view(text.data() + pos, count < rest ? count : rest);
}

} // namespace vemi
