#include "foundation/recursive_lock.hpp"

#if defined(__x86_64__) || defined(__i386__) || defined(_M_X64) || defined(_M_IX86)
#include <emmintrin.h>
#endif

#include "host/host.hpp"

namespace vemi {

void RecursiveLock::wait() noexcept {
  // Calls hold the lock briefly: a short spin often saves the sleep.
  for (int i = 0; i < 64; ++i) {
#if defined(__x86_64__) || defined(__i386__) || defined(_M_X64) || defined(_M_IX86)
    _mm_pause();
#endif
    unsigned expected = free;
    if (word_.load(std::memory_order_relaxed) == free &&
        word_.compare_exchange_weak(expected, held, std::memory_order_acquire,
                                    std::memory_order_relaxed))
      return;
  }
  // Marked as waited for, so that the holder wakes a sleeper when it lets go.
  unsigned seen = word_.exchange(waited_for, std::memory_order_acquire);
  while (seen != free) {
    wait_while_equal(word_, waited_for);
    seen = word_.exchange(waited_for, std::memory_order_acquire);
  }
}

void RecursiveLock::wake() noexcept { wake_one_waiter(word_); }

} // namespace vemi
