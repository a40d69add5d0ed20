/*
 * Wraps the C heap calls so that a chosen allocation can be made to fail and usage can be
 * measured. An allocating call asks refuse() first, and only if let through reaches the heap and
 * granted(); the counters sit in state.seam.
 */
#include "foundation/alloc_seam.hpp"

#include <cstdlib>

#include "host/heap.hpp"
#include "state.hpp"

namespace vemi {
namespace {

bool refuse() noexcept {
  AllocSeamState &s = state.seam;
  unsigned long count = ++s.count;
  unsigned long fail_at = s.fail_at;
  // With fail_at 3, call 3 is refused and call 4 passes, unless sticky refuses it too; 0 refuses
  // none.
  if (fail_at != 0 && (count == fail_at || (s.sticky && count > fail_at))) {
    ++s.failures;
    return true;
  }
  return false;
}

void *granted(void *block, std::size_t n) noexcept {
  if (block != nullptr) {
    state.seam.bytes += n;
    if (state.seam.holding)
      state.seam.held += static_cast<long>(host_usable_size(block));
  }
  return block;
}

void released(void *block) noexcept {
  if (state.seam.holding && block != nullptr)
    state.seam.held -= static_cast<long>(host_usable_size(block));
}

} // namespace

void *rt_malloc(std::size_t n) noexcept { return refuse() ? nullptr : granted(std::malloc(n), n); }

void *rt_calloc(std::size_t count, std::size_t size) noexcept {
  return refuse() ? nullptr : granted(std::calloc(count, size), count * size);
}

void *rt_realloc(void *block, std::size_t n) noexcept {
  if (refuse())
    return nullptr;
  // Measured before realloc, which may free the old block; subtracted only on success, since a
  // failed realloc leaves that block allocated.
  const long before =
      state.seam.holding && block != nullptr ? static_cast<long>(host_usable_size(block)) : 0;
  void *grown = std::realloc(block, n);
  if (grown != nullptr)
    state.seam.held -= before;
  return granted(grown, n);
}

void rt_free(void *block) noexcept {
  released(block);
  std::free(block);
}

namespace seam {

void reset() noexcept { fail_nth(0); }

void fail_nth(unsigned long n, bool sticky) noexcept {
  // Counting restarts, so n is relative to this call; holding and held stay untouched.
  state.seam.count = 0;
  state.seam.failures = 0;
  state.seam.bytes = 0;
  state.seam.fail_at = n;
  state.seam.sticky = sticky;
}

unsigned long count() noexcept { return state.seam.count; }
unsigned long failures() noexcept { return state.seam.failures; }
unsigned long bytes() noexcept { return state.seam.bytes; }

void hold_count(bool on) noexcept {
  state.seam.holding = on;
  // Freeing a block obtained before this point can take held below zero.
  state.seam.held = 0;
}

long held() noexcept { return state.seam.held; }

} // namespace seam
} // namespace vemi
