/*
 * Reports a failed assertion on stderr and flushes it, since abort need not flush streams.
 */
#include "foundation/assert.hpp"

#include <cstdio>
#include <cstdlib>

namespace vemi {

void assertion_failed(const char *text, const char *file, int line) noexcept {
  std::fprintf(stderr, "vemi: %s:%d: assertion failed: %s\n", file, line, text);
  std::fflush(stderr);
  std::abort();
}

} // namespace vemi
