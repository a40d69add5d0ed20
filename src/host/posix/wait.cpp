// Sleeping on a lock word. On Linux a futex, asked of the kernel directly, so
// that the library needs nothing of the C++ runtime; elsewhere the word is
// polled with a yield between looks.
#include <sched.h>

#include "host/host.hpp"

#if defined(__linux__)
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

namespace vemi {

static_assert(sizeof(std::atomic<unsigned>) == sizeof(unsigned), "a futex is a plain 32-bit word");

void wait_while_equal(std::atomic<unsigned> &word, unsigned value) noexcept {
#if defined(__linux__)
  // A spurious wake-up or a changed word both return; the caller looks again.
  syscall(SYS_futex, reinterpret_cast<unsigned *>(&word), FUTEX_WAIT_PRIVATE, value, nullptr,
          nullptr, 0);
#else
  if (word.load(std::memory_order_relaxed) == value)
    sched_yield();
#endif
}

void wake_one_waiter(std::atomic<unsigned> &word) noexcept {
#if defined(__linux__)
  syscall(SYS_futex, reinterpret_cast<unsigned *>(&word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr,
          0);
#else
  (void)word;
#endif
}

} // namespace vemi
