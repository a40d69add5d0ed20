// The preloaded-symbol loader's chain of registered tables.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vemi.h"

// One registered preloaded table. `index` finds the names of its searched
// entries by hash (see preopen_loader.cpp); null when the table is small or
// there was no memory for it, and the table is walked.
struct symlist_chain {
  symlist_chain *next;
  const qx_dlsymlist *symlist;
  std::uint64_t *index;
  std::size_t index_mask;
};

namespace vemi {

// The module entry under which the preloaded-symbol loader would open
// `archive_name` (null: the program), as its module_open finds it, or null;
// touches nothing, sets no error.
const qx_dlsymlist *find_preloaded_module(const char *archive_name) noexcept;

// The name of the entry of a preloaded module that holds its metadata: its
// address is an array of key and value strings ending in a null pointer.
inline constexpr const char metadata_entry_name[] = "@METADATA@";

} // namespace vemi
