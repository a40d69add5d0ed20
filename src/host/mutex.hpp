// The host's plain lock, for the short stretches that are guarded apart from
// the library's own lock (the list of the threads' blocks, which a thread's
// end reaches): it starts as zero bytes where the host allows, so that the
// state that holds it does too.
#pragma once

#if !defined(_WIN32)
#include <pthread.h>
#endif

namespace vemi {

class HostMutex {
public:
  void lock() noexcept;
  void unlock() noexcept;
  // Makes the lock free again in the child of a fork, where the thread that
  // may have held it does not exist.
  void reset_after_fork() noexcept;

private:
#if defined(_WIN32)
  // A slim reader/writer lock, which is free as a null word (SRWLOCK_INIT).
  void *word_ = nullptr;
#else
  pthread_mutex_t mutex_ = PTHREAD_MUTEX_INITIALIZER;
#endif
};

#if !defined(_WIN32)
inline void HostMutex::lock() noexcept { pthread_mutex_lock(&mutex_); }
inline void HostMutex::unlock() noexcept { pthread_mutex_unlock(&mutex_); }
inline void HostMutex::reset_after_fork() noexcept { pthread_mutex_init(&mutex_, nullptr); }
#endif

} // namespace vemi
