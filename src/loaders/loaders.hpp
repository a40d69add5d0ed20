// Internals of the loader registry and the built-in loaders.
#pragma once

#include "vemi.h"

// One registered preloaded table.
struct symlist_chain {
  symlist_chain *next;
  const qx_dlsymlist *symlist;
};

namespace vemi {

inline constexpr const char preopen_loader_name[] = "qx_preopen";
inline constexpr const char dlopen_loader_name[] = "qx_dlopen";

// The first registry node, from the front, whose record has this name; null if none.
qx__slist *find_loader_node(const char *name) noexcept;

} // namespace vemi
