// Sleeping on a lock word: the C++ runtime's wait, which the Windows build
// links statically.
#include "host/host.hpp"

namespace vemi {

void wait_while_equal(std::atomic<unsigned> &word, unsigned value) noexcept {
  word.wait(value, std::memory_order_relaxed);
}

void wake_one_waiter(std::atomic<unsigned> &word) noexcept { word.notify_one(); }

} // namespace vemi
