// The trial: one file name through one given loader or every registered loader.
#pragma once

#include "vemi.h"

namespace vemi {

// Opens `filename` (null: the program itself) into the record in *phandle,
// through `vtable` or, when null, every registered loader in turn. A file
// that is already open yields that handle (its count raised) in *phandle
// instead, and the caller's record is left untouched. 0 or 1.
int tryall_dlopen(qx_dlhandle **phandle, const char *filename, qx_dladvise *advise,
                  const qx_dlvtable *vtable) noexcept;

// Frees a loader record that the last qx_dlexit removed; while a trial runs
// (a module's own code shut the library down during its open) the record is
// kept until the last trial has returned, since that trial still uses it.
void retire_loader_record(qx_dlvtable *record) noexcept;

// The same trial as a value: the handle to hand out (the record itself or the
// open handle of that file), or null when no loader opened the file.
inline qx_dlhandle *trial_open(qx_dlhandle *record, const char *filename, qx_dladvise *advise,
                               const qx_dlvtable *vtable = nullptr) noexcept {
  return tryall_dlopen(&record, filename, advise, vtable) == 0 ? record : nullptr;
}

} // namespace vemi
