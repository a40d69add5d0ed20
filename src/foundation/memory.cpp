/*
 * Allocates through the seam under the API lock and passes the result to checked(), which runs the
 * out-of-memory hook on null. A hook that returns lets the null travel on to the caller, so
 * callers must still test for it. The default handler ends the process instead.
 */
#include "foundation/memory.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "foundation/attributes.hpp"
#include "foundation/error.hpp"
#include "state.hpp"

namespace vemi {

void default_alloc_die_handler() noexcept {
  std::fwrite("Out of memory.\n", 1, 15, stderr);
  std::exit(1);
}

void run_alloc_die_hook() noexcept {
  if (state.alloc_die_hook == nullptr)
    default_alloc_die_handler();
  // Not reached with a null hook, because the default handler does not return.
  state.alloc_die_hook();
}

namespace {
void *checked(void *block) noexcept {
  if (block == nullptr)
    run_alloc_die_hook();
  return block;
}
} // namespace

} // namespace vemi

extern "C" {

void *qx__malloc(size_t n) {
  vemi::ApiLock lock;
  return vemi::checked(vemi::rt_malloc(n));
}

void *qx__zalloc(size_t n) {
  vemi::ApiLock lock;
  return vemi::checked(vemi::rt_calloc(n, 1));
}

void *qx__realloc(void *mem, size_t n) {
  vemi::ApiLock lock;
  return vemi::checked(vemi::rt_realloc(mem, n));
}

void *qx__memdup(const void *mem, size_t n) {
  vemi::ApiLock lock;
  void *copy = qx__malloc(n);
  // Null here means the hook returned. With n of 0, mem is not read.
  if (copy != nullptr && n != 0)
    std::memcpy(copy, mem, n);
  return copy;
}

char *qx__strdup(const char *string) {
  vemi::ApiLock lock;
  return static_cast<char *>(qx__memdup(string, std::strlen(string) + 1));
}

void qx__alloc_die_callback(void) {
  vemi::ApiLock lock;
  vemi::set_error(QX_ERROR_NO_MEMORY);
}

// One entry point, two exported names.
void qx__alloc_die(void) VEMI_ALIAS("qx__alloc_die_callback");

} // extern "C"
