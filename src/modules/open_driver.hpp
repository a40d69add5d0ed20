// The open driver behind qx_dlopen, qx_dlopenext and qx_dlopenadvise.
#pragma once

#include "modules/handle_record.hpp"
#include "vemi.h"

namespace vemi {

// What an open run gives back: a handle, or none with a positive count of
// errors; no handle and no error when only preloaded modules were asked for
// and none matched.
struct OpenResult {
  qx_dlhandle *handle = nullptr;
  int errors = 0;
};

// What a loading step made: the record it filled and the handle to hand out,
// which is that record, or the open handle of the same file (the record is
// then freed unused); no handle with a positive count of errors on failure.
struct LoadResult {
  owned_record record;
  qx_dlhandle *handle = nullptr;
  int errors = 0;
};

// Opens `filename` (null: the program itself), with `ext` appended when given.
OpenResult try_dlopen(const char *filename, const char *ext, qx_dladvise *advise) noexcept;

// Worker of the directory search: opens the first readable candidate through
// the loaders into `trial` (the record on entry; the handle to hand out, or
// null when no loader opened it). 0 for a candidate that is not readable, else 1.
int find_handle(char *filename, qx_dlhandle *&trial, qx_dladvise *advise) noexcept;

} // namespace vemi
