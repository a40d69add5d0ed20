#include "state.hpp"

namespace vemi {

constinit State state;

#ifdef VEMI_THREAD_SAFE
constinit thread_local ThreadState thread_state;
#endif

} // namespace vemi
