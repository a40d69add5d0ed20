// What the rest of the library asks of the lifecycle.
#pragma once

namespace vemi {

// True, with "library already shutdown" and a detail that says which, when
// the library is not running: before the first qx_dlinit, or after the last
// qx_dlexit has returned. Opens made while the last qx_dlexit runs (from
// module destructors and loader exits) are let through.
bool refuse_outside_lifetime() noexcept;

} // namespace vemi
