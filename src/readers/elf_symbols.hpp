// The names a lookup can find in an ELF module, read from its dynamic
// section, so that a stripped file lists them as well.
#pragma once

#include "readers/elf_file.hpp"

namespace vemi::readers {

using SymbolVisitor = int (*)(const char *name, void *data);

// Calls `visit` once for each name: the dynamic symbols that are defined, of
// global, weak or unique binding, of a type a lookup returns, under their
// default version or none (version nodes and names of hidden versions only
// are left out), each name once; `<module_name>_QXX_<sym>` is reported as
// `<sym>`. The first non-zero result of `visit` stops the walk and is
// returned; 0 when the walk ended; -1 with `failure` set when the file cannot
// be read as a module.
int walk_dynamic_symbols(ElfFile &elf, const char *module_name, SymbolVisitor visit, void *data,
                         ReadFailure &failure) noexcept;

} // namespace vemi::readers
