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
  bool found_file = false; // a module file was found and did not open
};

// What a loading step made: the record it filled and the handle to hand out,
// which is that record, or the open handle of the same file (the record is
// then freed unused); no handle with a positive count of errors on failure.
struct LoadResult {
  owned_record record;
  qx_dlhandle *handle = nullptr;
  int errors = 0;
  bool found_file = false; // a module file was found and did not open
};

// Opens `filename` (null: the program itself), with `ext` appended when given.
// `looked_up`: the caller found no open handle of `filename` already.
OpenResult try_dlopen(const char *filename, const char *ext, qx_dladvise *advise,
                      bool looked_up = false) noexcept;

// The trial variable of a module file search, and whether a file was found.
struct ModuleSearch {
  qx_dlhandle *trial;
  bool found_file;
};

// Worker of the directory search: opens the first readable candidate through
// the loaders into `search` (its trial the record on entry; then the handle
// to hand out, or null when no loader opened it). 0 for a candidate that is
// not readable, else 1.
int find_handle(char *filename, ModuleSearch &search, qx_dladvise *advise) noexcept;

} // namespace vemi
