// Owners for heap blocks of the library, and the out-of-memory hook.
#pragma once

#include <cstddef>
#include <memory>

#include "foundation/alloc_seam.hpp"

namespace vemi {

struct FreeDeleter {
  void operator()(void *block) const noexcept { rt_free(block); }
};

// A heap block that is freed through the seam when its owner goes.
template <class T> using owned = std::unique_ptr<T, FreeDeleter>;
using owned_str = owned<char>;

// The hook's value when the library is loaded: reports and ends the process.
[[noreturn]] void default_alloc_die_handler() noexcept;

// Runs the out-of-memory hook, for the few places that report a failed
// allocation of their own (list nodes come from the runtime allocator).
void run_alloc_die_hook() noexcept;

} // namespace vemi
