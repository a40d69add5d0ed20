// The handle record, the trial of a file name through the loaders, and the
// interface record of caller data.
#pragma once

#include <cstddef>

#include "modules/handle_index.hpp"
#include "vemi.h"

struct qx_dlinterface_id;
namespace vemi {
struct AnswerTable;
}

// One piece of caller data on a handle.
struct caller_data_entry {
  qx_dlinterface_id *key; // compared by identity only
  void *data;
};

// One open module.
struct qx_dlhandle {
  qx_dlhandle *next;         // the following handle on the open list
  const qx_dlvtable *vtable; // the loader that opened the module
  qx_dlinfo info;
  int dep_count;                  // entries of dep_handles
  bool opens_as_given;            // a plain open of the file name reaches the trial unchanged
  bool looked_up;                 // a lookup went through the handle (modules/symbols.cpp)
  qx_dlhandle **dep_handles;      // references to the modules this one depends on
  qx_module module;               // what the loader's module_open returned
  caller_data_entry *caller_data; // used entries, then one with a null key
  qx_dlhandle *kept_next;         // chain of handles kept loaded off the list
  qx_dlhandle *prev;              // the preceding handle on the open list
  const char *sized_name;         // the module name whose length name_length is
  std::size_t name_length;
  unsigned long long filename_hash; // of info.filename, while indexed
  vemi::AnswerTable *answers;       // what its lookups learned (modules/answers.hpp), or null
};

struct qx_dlinterface_id {
  char *id_string;
  qx_dlhandle_interface *iterator; // null: every handle belongs
};

namespace vemi {

// Opens `filename` (null: the program itself) into the record in *phandle,
// through `vtable` or, when null, every registered loader in turn. A file
// that is already open yields that handle (its count raised) in *phandle
// instead, and the caller's record is left untouched. 0 or 1.
int tryall_dlopen(qx_dlhandle **phandle, const char *filename, qx_dladvise *advise,
                  const qx_dlvtable *vtable) noexcept;

// Closes the dependency handles of `handle` (resident ones are passed over)
// and frees its dependency array. The sum of the close results.
int close_dep_handles(qx_dlhandle *handle) noexcept;

// Frees a record that is on no list: its caller data, names and the record.
void free_handle_record(qx_dlhandle *handle) noexcept;

// Keeps a handle that leaves the open list without being closed reachable.
void keep_handle(qx_dlhandle *handle) noexcept;

} // namespace vemi
