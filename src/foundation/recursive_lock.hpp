// The lock of the thread-safe build: one word, taken with one atomic
// exchange when nobody holds it, recursive for the thread that holds it.
#pragma once

#include <atomic>
#include <cstdint>

#include "host/thread_id.hpp"

namespace vemi {

class RecursiveLock {
public:
  // The calling thread's id (see host_thread_id). Only a live thread has it.
  static std::uintptr_t self() noexcept { return host_thread_id(); }

  void lock() noexcept {
    const std::uintptr_t me = self();
    // A thread finds its own id here only while it holds the lock: it alone
    // stores it, and clears it before it lets go.
    if (owner_.load(std::memory_order_relaxed) == me) {
      ++depth_;
      return;
    }
    unsigned expected = free;
    if (!word_.compare_exchange_strong(expected, held, std::memory_order_acquire,
                                       std::memory_order_relaxed)) [[unlikely]]
      wait();
    owner_.store(me, std::memory_order_relaxed);
    depth_ = 1;
  }

  void unlock() noexcept {
    if (--depth_ != 0)
      return;
    owner_.store(0, std::memory_order_relaxed);
    if (word_.exchange(free, std::memory_order_release) == waited_for) [[unlikely]]
      wake();
  }

  // Takes the lock only if that needs no wait.
  bool try_lock() noexcept {
    const std::uintptr_t me = self();
    if (owner_.load(std::memory_order_relaxed) == me) {
      ++depth_;
      return true;
    }
    unsigned expected = free;
    if (!word_.compare_exchange_strong(expected, held, std::memory_order_acquire,
                                       std::memory_order_relaxed))
      return false;
    owner_.store(me, std::memory_order_relaxed);
    depth_ = 1;
    return true;
  }

  bool held_by_caller() const noexcept { return owner_.load(std::memory_order_relaxed) == self(); }

private:
  static constexpr unsigned free = 0, held = 1, waited_for = 2;
  void wait() noexcept;
  void wake() noexcept;

  std::atomic<unsigned> word_{free};
  std::atomic<std::uintptr_t> owner_{0};
  unsigned depth_ = 0; // written only by the holder
};

} // namespace vemi
