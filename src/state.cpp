#include "state.hpp"

namespace vemi {

constinit State state;

#ifdef VEMI_THREAD_SAFE
constinit thread_local ThreadState *current_thread_state = nullptr;
#endif

} // namespace vemi
