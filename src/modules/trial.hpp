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

// Whether an open with `advise` may be given `open`, a handle of the same
// file that is open already; else false with "can't open the module" and a
// detail. no_load is satisfied by any; no_delete is applied to it; immediate
// and deep binding only if its first open had them.
bool accept_open_handle(qx_dlhandle *open, const qx_dladvise *advise) noexcept;

// What the library knows of a file name before every loader is given it.
enum class FileKnown {
  found,     // a search found it as a readable regular file
  unchecked, // a path the library has not looked at
  not_found, // a bare name that no search list had
};

// The trial of a file name through every loader, whose failure names the
// cause: when the name is a file (found by a search, or a path that turns out
// to be a regular file once the loaders refused it) the message is the first
// refusal of a loader that had more to say than that it has no such module;
// otherwise "file not found". *was_file tells which.
qx_dlhandle *trial_open_file(qx_dlhandle *record, const char *filename, qx_dladvise *advise,
                             FileKnown known, bool *was_file) noexcept;

} // namespace vemi
