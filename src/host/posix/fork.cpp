/*
 * Hands the three fork callbacks to pthread_atfork in its own order.
 */
#include <pthread.h>

#include "host/host.hpp"

namespace vemi {

void at_fork(void (*prepare)(), void (*in_parent)(), void (*in_child)()) noexcept {
  pthread_atfork(prepare, in_parent, in_child);
}

} // namespace vemi
