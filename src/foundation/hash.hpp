// A hash of text for the library's indexes: eight bytes at a time, so that
// long file names cost little more than their strlen.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace vemi {

inline std::uint64_t hash_bytes(const char *text, std::size_t length) noexcept {
  constexpr std::uint64_t k = 0x9e3779b97f4a7c15ULL;
  std::uint64_t h = length * k;
  while (length >= 8) {
    std::uint64_t word;
    std::memcpy(&word, text, 8);
    h = ((h << 5 | h >> 59) ^ word) * k;
    text += 8;
    length -= 8;
  }
  std::uint64_t tail = 0;
  std::memcpy(&tail, text, length);
  h = ((h << 5 | h >> 59) ^ tail) * k;
  return h ^ (h >> 32);
}

inline std::uint64_t hash_text(const char *text) noexcept {
  return hash_bytes(text, std::strlen(text));
}

} // namespace vemi
