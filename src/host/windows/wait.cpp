// Sleeping on a lock word with the host's own condition variable: one for
// every word, so a wake-up goes to all the sleepers, and each looks again.
// A sleeper tests the word under the lock that the waker takes after the word
// changed, so no wake-up falls between the test and the sleep.
#include "host/host.hpp"

#include <windows.h>

#include "host/mutex.hpp"

namespace vemi {
namespace {

SRWLOCK sleepers_lock = SRWLOCK_INIT;
CONDITION_VARIABLE sleepers = CONDITION_VARIABLE_INIT;

} // namespace

void wait_while_equal(std::atomic<unsigned> &word, unsigned value) noexcept {
  AcquireSRWLockExclusive(&sleepers_lock);
  while (word.load(std::memory_order_relaxed) == value)
    SleepConditionVariableSRW(&sleepers, &sleepers_lock, INFINITE, 0);
  ReleaseSRWLockExclusive(&sleepers_lock);
}

void wake_one_waiter(std::atomic<unsigned> &) noexcept {
  AcquireSRWLockExclusive(&sleepers_lock);
  ReleaseSRWLockExclusive(&sleepers_lock);
  WakeAllConditionVariable(&sleepers);
}

// The host's plain lock is a slim reader/writer lock taken exclusively: it
// is one pointer, null when free.
static_assert(sizeof(SRWLOCK) == sizeof(void *), "a lock word of another size");

void HostMutex::lock() noexcept { AcquireSRWLockExclusive(reinterpret_cast<PSRWLOCK>(&word_)); }
void HostMutex::unlock() noexcept { ReleaseSRWLockExclusive(reinterpret_cast<PSRWLOCK>(&word_)); }
void HostMutex::reset_after_fork() noexcept {} // Windows has no fork

} // namespace vemi
