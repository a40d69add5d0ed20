// Closing handles and their dependencies; residency.
#pragma once

#include "vemi.h"

namespace vemi {

// Closes the dependency handles of `handle` (resident ones are passed over)
// and frees its dependency array. The sum of the close results.
int close_dep_handles(qx_dlhandle *handle) noexcept;

} // namespace vemi
