// The descriptor branch of an open: the module a descriptor file describes,
// opened after the modules it depends on.
#pragma once

#include "modules/open_driver.hpp"
#include "modules/resolve.hpp"
#include "vemi.h"

namespace vemi {

// Opens the module of the descriptor that `names` name (its directory part is
// replaced by the directory where the search found the descriptor).
LoadResult open_descriptor(WorkingNames &names, qx_dladvise *advise) noexcept;

// Opens one dependency of a descriptor with the extension trial, reporting
// its start and its outcome. Immediate binding and no-load, asked of the
// module, are asked of its dependencies as well.
qx_dlhandle *open_dependency(const char *name, const qx_dladvise *advise) noexcept;

} // namespace vemi
