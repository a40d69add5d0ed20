// The handle record: one open module, and the owner of a record that is not
// (yet) on the open list.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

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
  bool bound_now;                   // opened with every symbol resolved (or preloaded)
  bool deep_bound;                  // opened with its own symbols first (or preloaded)
  // The module's metadata pairs, read once for the first interface check
  // that met the module (see inspection/metadata.hpp for the block's form).
  char *metadata;
  std::size_t metadata_count;
  bool metadata_read;
  unsigned long long serial;    // tells this record from a later one at the same address
  unsigned long long walk_mark; // the walk that visited it last (qx_dlhandle_map)
  bool from_descriptor;         // opened from the descriptor file below
  // As host_file_identity tells them: a Windows file index has 64 bits,
  // where the C library's ino_t there has 16.
  std::uint64_t descriptor_device;
  std::uint64_t descriptor_inode;
};

struct qx_dlinterface_id {
  char *id_string;
  qx_dlhandle_interface *iterator; // null: every handle belongs
};

namespace vemi {

// Frees a record that is on no list: its remembered answers, caller data,
// names and the record.
void free_handle_record(qx_dlhandle *handle) noexcept;

struct HandleRecordDeleter {
  void operator()(qx_dlhandle *handle) const noexcept { free_handle_record(handle); }
};

// A record that no list holds yet: freed with everything it owns when its
// owner goes, unless it was released to the open list.
using owned_record = std::unique_ptr<qx_dlhandle, HandleRecordDeleter>;

// A new zero-filled record; empty when out of memory.
owned_record new_handle_record() noexcept;

// Keeps a handle that leaves the open list without being closed reachable.
void keep_handle(qx_dlhandle *handle) noexcept;

} // namespace vemi
