// qx_dlinspect and qx_dlforeachsym: a module read where an open would find
// it, without loading it.
#include <cstring>

#include "foundation/error.hpp"
#include "location/dependency_list.hpp"
#include "modules/lifecycle.hpp"
#include "modules/locate.hpp"
#include "modules/module_reading.hpp"
#include "readers/metadata.hpp"
#include "state.hpp"

namespace vemi {
namespace {

// The strings stay owned by `module`, which must therefore outlive the origin. Either the
// preloaded entry or the path is filled in, so the reader is given one source.
ModuleOrigin origin_of(const LocatedModule &module) noexcept {
  ModuleOrigin origin;
  origin.module_name = module.module_name.get();
  if (module.preloaded_entry != nullptr)
    origin.preloaded_entry = module.preloaded_entry;
  else
    origin.path = module.file.get();
  return origin;
}

// The dependencies of a descriptor as written, one call each; the -L and -R
// tokens name directories, no dependencies.
int each_dependency(char *list, qx_dlinspect_func *func, void *data) noexcept {
  int result = 0;
  // A token that is not a module leaves `result` at 0, so the lambda returns true for it just as
  // for a dependency the callback accepted; a non-zero answer from `func` makes it return false
  // and becomes the result.
  for_each_dependency(list, [&](const DependencyToken &token) {
    if (token.kind == DependencyToken::Kind::module)
      result = func(QX_INSPECT_FACT, "dependency", token.token, data);
    return result == 0;
  });
  return result;
}

} // namespace
} // namespace vemi

extern "C" {

int qx_dlinspect(const char *filename, qx_dladvise *advise, qx_dlinspect_func *func, void *data) {
  vemi::ApiLock lock;
  if (vemi::refuse_outside_lifetime())
    return -1;
  // Taken before the search, which may leave errors pending even when it succeeds in the end.
  const vemi::SavedError entry;
  vemi::LocatedModule module;
  if (vemi::locate_module(filename, advise, module) != 0)
    return -1;
  vemi::readers::Metadata metadata;
  // Kept apart from the metadata pairs because the callback gets imports as facts and the pairs as
  // metadata.
  vemi::readers::Metadata imports;
  if (vemi::read_module_metadata(vemi::origin_of(module), metadata, &imports) != 0)
    return -1;
  // Restored before the first callback: the caller's error state is back when `func` runs, and an
  // error that `func` itself causes is not overwritten afterwards. The failing returns above skip
  // this and keep their own error pending.
  entry.restore();

  // From here on each step runs only while `result` is 0, so the first non-zero answer ends the
  // report and is returned as it is.
  int result = func(QX_INSPECT_FACT, "file", module.file.get(), data);
  if (result == 0)
    result = func(QX_INSPECT_FACT, "module_name", module.module_name.get(), data);
  if (result == 0)
    result =
        func(QX_INSPECT_FACT, "preloaded", module.preloaded_entry != nullptr ? "yes" : "no", data);
  if (result == 0 && module.descriptor)
    result = func(QX_INSPECT_FACT, "descriptor", module.descriptor.get(), data);
  if (result == 0 && module.dependency_libs)
    result = vemi::each_dependency(module.dependency_libs.get(), func, data);
  if (result == 0)
    result = imports.each(
        [&](const char *key, const char *dll) { return func(QX_INSPECT_FACT, key, dll, data); });
  if (result == 0)
    result = metadata.each([&](const char *key, const char *value) {
      return func(QX_INSPECT_METADATA, key, value, data);
    });
  return result;
}

int qx_dlforeachsym(const char *filename, qx_dladvise *advise,
                    int (*func)(const char *symbol, void *data), void *data) {
  vemi::ApiLock lock;
  if (vemi::refuse_outside_lifetime())
    return -1;
  const vemi::SavedError entry;
  vemi::LocatedModule module;
  if (vemi::locate_module(filename, advise, module) != 0)
    return -1;
  const int result = vemi::walk_module_symbols(vemi::origin_of(module), func, data);
  // Reading and calling back happen in one walk here, so the saved error can only be put back
  // afterwards; a result of -1 leaves the pending error for the caller.
  if (result != -1)
    entry.restore();
  return result;
}

} // extern "C"
