// Internals of the loader registry and the built-in loaders.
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

inline constexpr const char preopen_loader_name[] = "qx_preopen";
inline constexpr const char dlopen_loader_name[] = "qx_dlopen";

// The first registry node, from the front, whose record has this name; null if none.
qx__slist *find_loader_node(const char *name) noexcept;

} // namespace vemi
