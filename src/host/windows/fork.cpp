// Windows has no fork: the handlers are never called.
#include "host/host.hpp"

namespace vemi {

void at_fork(void (*)(), void (*)(), void (*)()) noexcept {}

} // namespace vemi
