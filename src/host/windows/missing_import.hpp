// Why Windows says "module not found" for a DLL that is there: one of its
// imports, or an import of an import, is nowhere the host looks.
#pragma once

#include <cstddef>

namespace vemi {

// After LoadLibraryExW(`name`, `altered_search` ? LOAD_WITH_ALTERED_SEARCH_PATH
// : 0) failed with ERROR_MOD_NOT_FOUND: looks for the module as the host
// would, reads its import table and looks for each import in the host's
// order (already loaded; the module's own directory for an altered search,
// else the program's; the system directory, the 16-bit system directory,
// the Windows directory, the current directory, PATH), and so on down the
// imports of each import found outside the system's directories, at most a
// few levels and modules deep. True, with `out` (of `size` bytes) saying
// which import is missing ("it imports a.dll, which imports b.dll, which is
// in none of the places the host searches"), when one is; false when none is
// found missing (the module itself is not there, or it cannot be read).
// The thread's last error is kept.
bool explain_missing_import(const char *name, bool altered_search, char *out,
                            std::size_t size) noexcept;

} // namespace vemi
