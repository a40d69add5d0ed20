// The resolution of an open without its loading: where the module that an
// open of a name with some advice would load lies, found by the open's own
// resolve steps (modules/resolve.hpp), stopping where a loader would be asked.
#pragma once

#include <optional>

#include "foundation/memory.hpp"
#include "vemi.h"

namespace vemi {

struct LocatedModule {
  owned_str file;                                // the path, or the preloaded archive name
  owned_str module_name;                         // as the open names its handle
  const qx_dlsymlist *preloaded_entry = nullptr; // the module entry of a preloaded copy
  owned_str descriptor;                          // the descriptor read, or null
  owned_str dependency_libs;                     // its dependencies as written, or null
};

// The module an open of `filename` with `advise` would load; nothing, with
// the error pending, when there is none: "file not found" when no module is
// there (a bare name that no list finds is not found: the host's own search
// is not imitated), or the failure of a step (a descriptor that cannot be
// read, no memory).
std::optional<LocatedModule> locate_module(const char *filename, qx_dladvise *advise) noexcept;

} // namespace vemi
