#include "foundation/alloc_seam.hpp"

#include <cstdlib>

#include "state.hpp"

namespace vemi {
namespace {

bool refuse() noexcept {
  AllocSeamState &s = state.seam;
  unsigned long count = ++s.count;
  unsigned long fail_at = s.fail_at;
  if (fail_at != 0 && (count == fail_at || (s.sticky && count > fail_at))) {
    ++s.failures;
    return true;
  }
  return false;
}

} // namespace

void *rt_malloc(std::size_t n) noexcept { return refuse() ? nullptr : std::malloc(n); }

void *rt_calloc(std::size_t count, std::size_t size) noexcept {
  return refuse() ? nullptr : std::calloc(count, size);
}

void *rt_realloc(void *block, std::size_t n) noexcept {
  return refuse() ? nullptr : std::realloc(block, n);
}

void rt_free(void *block) noexcept { std::free(block); }

namespace seam {

void reset() noexcept { fail_nth(0); }

void fail_nth(unsigned long n, bool sticky) noexcept {
  state.seam.count = 0;
  state.seam.failures = 0;
  state.seam.fail_at = n;
  state.seam.sticky = sticky;
}

unsigned long count() noexcept { return state.seam.count; }
unsigned long failures() noexcept { return state.seam.failures; }

} // namespace seam
} // namespace vemi
