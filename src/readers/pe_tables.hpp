// What the readers take from a PE file: the names its export directory
// offers to a lookup, the DLLs its import directory names, and the metadata
// notes of its ".qxmeta" sections.
#pragma once

#include "readers/metadata.hpp"
#include "readers/pe_file.hpp"

namespace vemi::readers {

// The section that QX_MODULE_METADATA fills in a PE module: the same notes
// as on ELF (owner "vemi", type 1), one after the other, 4-byte aligned.
inline constexpr char pe_metadata_section[] = ".qxmeta";

// Calls `visit` once for each name of the export directory, in its order
// (forwarded names included: a lookup of one finds the function it names),
// each name once; `<module_name>_QXX_<sym>` is reported as `<sym>`. The
// first non-zero result of `visit` stops the walk and is returned; 0 when the
// walk ended; -1 with `failure` set when the file cannot be read.
int walk_pe_exports(PeFile &pe, const char *module_name, int (*visit)(const char *name, void *data),
                    void *data, ReadFailure &failure) noexcept;

// Calls `visit` once for each DLL that the import directory names, in its
// order, as written there (a DLL imported twice, twice). Delay-loaded DLLs
// are not named: the load does not need them. Results as above.
int walk_pe_imports(PeFile &pe, int (*visit)(const char *dll, void *data), void *data,
                    ReadFailure &failure) noexcept;

// Adds to `out` the pairs that the metadata sections declare for
// `module_name`. False, with `failure` set, when a note is malformed or the
// file cannot be read.
bool read_pe_metadata(PeFile &pe, const char *module_name, Metadata &out,
                      ReadFailure &failure) noexcept;

} // namespace vemi::readers
