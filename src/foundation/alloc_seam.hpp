// The one seam between the library and the runtime allocator. Every block the
// library allocates or frees passes through here, so that tests can make the
// N-th allocation fail. Internal: not exported from the shared library.
#pragma once

#include <cstddef>

namespace vemi {

void *rt_malloc(std::size_t n) noexcept;
void *rt_calloc(std::size_t count, std::size_t size) noexcept;
void *rt_realloc(void *block, std::size_t n) noexcept;
void rt_free(void *block) noexcept;

namespace seam {
// Test control. Allocations (malloc, calloc, realloc) are counted from the
// last reset; the n-th one fails (1 is the next), or with `sticky` every one
// from the n-th on. 0 turns failing off.
void reset() noexcept;
void fail_nth(unsigned long n, bool sticky = false) noexcept;
unsigned long count() noexcept;
unsigned long failures() noexcept; // allocations refused since the last reset
// Bytes requested by the allocations since the last reset (a realloc counts
// its new size), refused ones excepted.
unsigned long bytes() noexcept;
// With `on`, the seam keeps a balance of the memory the library holds: the
// allocator's usable size of every block allocated, less that of every block
// freed, from this call on (the balance starts at 0). Off by default: it asks
// the allocator for each block's size.
void hold_count(bool on) noexcept;
long held() noexcept;
} // namespace seam

} // namespace vemi
