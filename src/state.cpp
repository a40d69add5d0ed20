#include "state.hpp"

namespace vemi {

constinit State state;

#ifdef VEMI_THREAD_SAFE
thread_local const char *thread_last_error = nullptr;
#endif

} // namespace vemi
