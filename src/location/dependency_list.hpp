// The dependency list of a descriptor ("dependency_libs"): white-space
// separated tokens, of which "-L<dir>" and "-R<dir>" name search
// directories, "-l<name>" the module "lib<name>", and any other token a
// module by its own name. Pure text work: nothing is opened or searched.
#pragma once

#include "foundation/function_ref.hpp"
#include "foundation/memory.hpp"

namespace vemi {

struct DependencyToken {
  enum class Kind { search_dir, module };
  Kind kind;
  const char *token;  // the token as written
  const char *value;  // the directory (may be empty), or the module name after `prefix`
  const char *prefix; // "lib" for "-l<name>", else ""
};

// Calls `visit` with each token of `list` in order, until it returns false.
// The list is written to while a token is visited (its end is made a NUL)
// and restored. False when a visit returned false.
bool for_each_dependency(char *list, FunctionRef<bool(const DependencyToken &)> visit) noexcept;

// The module name of a module token (`prefix` then `value`); empty when out of memory.
owned_str dependency_module_name(const DependencyToken &token) noexcept;

} // namespace vemi
