// The open driver behind qx_dlopen, qx_dlopenext and qx_dlopenadvise.
#pragma once

#include "vemi.h"

namespace vemi {

// Opens `filename` (null: the program itself), with `ext` appended when given.
// 0 with a handle in *phandle (which must hold null on entry), 0 with a null
// handle when only preloaded modules were asked for and none matched, or a
// positive count of errors.
int try_dlopen(qx_dlhandle **phandle, const char *filename, const char *ext,
               qx_dladvise *advise) noexcept;

// Worker of the directory search: opens the first readable candidate through
// the loaders. data1 is the trial variable (a qx_dlhandle **), data2 the advice.
int find_handle(char *filename, void *data1, void *data2) noexcept;

// The descriptor branch, for names with the descriptor extension. Works on the
// driver's values: the attempt name, its directory part (may be replaced by
// the directory where the descriptor was found) and base name. On success (0)
// *phandle holds the new record and *ptrial the handle to hand out; on
// failure a positive count, *phandle null.
int open_descriptor(const char *attempt_name, char **pdir, const char *base_name,
                    qx_dladvise *advise, qx_dlhandle **phandle, qx_dlhandle **ptrial) noexcept;

} // namespace vemi
