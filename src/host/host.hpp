// What differs between the hosts the library runs on, behind one small
// interface; the implementations live in one directory per host family.
#pragma once

#include <atomic>

namespace vemi {

// True in a process the kernel started for secure execution (set-user-ID,
// set-group-ID, file capabilities): its environment belongs to someone less
// privileged than the process, so nothing in it may choose code or files.
bool secure_execution() noexcept;

// The value of the environment variable `name`, or null when it is not set or
// when the process runs in secure execution.
const char *trusted_environment(const char *name) noexcept;

// Has the three functions called around a fork, as pthread_atfork does; a
// host without fork never calls them.
void at_fork(void (*prepare)(), void (*in_parent)(), void (*in_child)()) noexcept;

// Sleeps while `word` holds `value` (it may also return early: the caller
// looks again), and wakes one thread that sleeps on `word`.
void wait_while_equal(std::atomic<unsigned> &word, unsigned value) noexcept;
void wake_one_waiter(std::atomic<unsigned> &word) noexcept;

} // namespace vemi
