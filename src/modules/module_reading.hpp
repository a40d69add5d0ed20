// Reading a module that the library found but did not load: its metadata,
// the names a lookup can find in it, and the interface check of the advice.
#pragma once

#include "modules/advice.hpp"
#include "readers/metadata.hpp"
#include "vemi.h"

namespace vemi {

// A module as the resolution without loading found it: a file, or the
// module entry of a preloaded table.
struct ModuleOrigin {
  const char *path = nullptr;                    // the file, or null
  const qx_dlsymlist *preloaded_entry = nullptr; // the module entry, or null
  const char *module_name = nullptr;             // whose pairs and local names count
};

// Adds the module's metadata pairs to `out` and, when `imports` is given, a
// pair ("dependency", DLL) to it for each DLL that the import directory of a
// PE module names. 0, or 1 with the error pending ("can't open the module"
// or "not enough memory", with a detail).
int read_module_metadata(const ModuleOrigin &origin, readers::Metadata &out,
                         readers::Metadata *imports = nullptr) noexcept;

// Calls `func` for each name a lookup of the module can find. 0, the first
// non-zero result of `func`, or -1 with the error pending.
int walk_module_symbols(const ModuleOrigin &origin, int (*func)(const char *symbol, void *data),
                        void *data) noexcept;

// True when `metadata` declares the interface the advice asks for, with a
// version in its range.
bool declares_interface(const readers::Metadata &metadata, const AdviceRecord &advice) noexcept;

// Makes "can't open the module" pending, with a detail naming the module
// (`what`), what it declares and what `advice` asked for.
void refuse_interface(const char *what, const readers::Metadata &metadata,
                      const AdviceRecord &advice) noexcept;

} // namespace vemi
