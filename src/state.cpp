#include "state.hpp"

#include "host/host.hpp"

namespace vemi {

constinit State state;

#ifdef VEMI_THREAD_SAFE
constinit thread_local ThreadState *current_thread_state = nullptr;

namespace {

// A fork waits until no other thread is inside the library, so that the
// child finds every structure whole and the lock free. A fork from inside
// the library on the thread that holds the lock (from a callback) goes
// ahead: the child goes on where its parent was.
void before_fork() noexcept {
  state.api_lock.lock();
  state.thread_states_mutex.lock();
}

void after_fork_in_parent() noexcept {
  state.thread_states_mutex.unlock();
  state.api_lock.unlock();
}

// The child's one thread is the one that forked, with the same id.
void after_fork_in_child() noexcept {
  state.thread_states_mutex.reset_after_fork();
  state.api_lock.unlock();
}

// Without handlers (no memory for them) a fork is as safe as it was in 1.0:
// the child must not call the library while another thread was inside it.
[[gnu::constructor]] void install_fork_handlers() noexcept {
  at_fork(before_fork, after_fork_in_parent, after_fork_in_child);
}

} // namespace
#endif

} // namespace vemi
