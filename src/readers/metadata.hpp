// The metadata pairs of one module, copied into one block: key and value
// after each other, each NUL-terminated.
#pragma once

#include <cstddef>
#include <cstring>

#include "foundation/memory.hpp"

namespace vemi::readers {

class Metadata {
public:
  // False when there was no memory for the pair.
  bool add(const char *key, std::size_t key_length, const char *value,
           std::size_t value_length) noexcept;
  std::size_t count() const noexcept { return count_; }
  void clear() noexcept;

  // Calls f(key, value) for each pair in the order added; stops at, and
  // returns, the first non-zero result.
  template <class F> int each(F &&f) const noexcept { return each_pair(blob_.get(), count_, f); }

  // Hands the block of pairs over to the caller, who frees it with rt_free;
  // the object is empty afterwards.
  char *release() noexcept {
    used_ = capacity_ = count_ = 0;
    return blob_.release();
  }

  // The same walk over a block that `release` handed out, of `count` pairs.
  template <class F> static int each_pair(const char *block, std::size_t count, F &&f) noexcept {
    const char *p = block;
    for (std::size_t i = 0; i < count; ++i) {
      const char *key = p;
      const char *value = key + std::strlen(key) + 1;
      p = value + std::strlen(value) + 1;
      if (int result = f(key, value))
        return result;
    }
    return 0;
  }

private:
  owned<char> blob_;
  std::size_t used_ = 0, capacity_ = 0, count_ = 0;
};

} // namespace vemi::readers
