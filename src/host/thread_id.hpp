// The calling thread's id, for the lock: read without a system call where
// the host allows it. Only a live thread has one, and no two live threads
// share it.
#pragma once

#include <cstdint>

namespace vemi {

inline std::uintptr_t host_thread_id() noexcept {
#if defined(_WIN32)
  // The address of a thread-local object: portable to every Windows compiler.
  static thread_local char mark;
  return reinterpret_cast<std::uintptr_t>(&mark);
#else
  // The address of the thread control block.
  return reinterpret_cast<std::uintptr_t>(__builtin_thread_pointer());
#endif
}

} // namespace vemi
