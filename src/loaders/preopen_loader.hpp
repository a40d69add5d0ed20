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
