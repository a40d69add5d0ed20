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
  for_each_dependency(list, [&](const DependencyToken &token) {
    if (token.kind == DependencyToken::Kind::module)
      result = func(QX_INSPECT_FACT, "dependency", token.token, data);
    return result == 0;
  });
  return result;
}

// What qx_dlinspect reports of a located module, in order: its facts (the
// DLLs a PE module imports among them), then its metadata pairs. 0 or the
// first non-zero result of `func`.
int report_module(const LocatedModule &module, const readers::Metadata &imports,
                  const readers::Metadata &metadata, qx_dlinspect_func *func, void *data) noexcept {
  int result = func(QX_INSPECT_FACT, "file", module.file.get(), data);
  if (result == 0)
    result = func(QX_INSPECT_FACT, "module_name", module.module_name.get(), data);
  if (result == 0)
    result =
        func(QX_INSPECT_FACT, "preloaded", module.preloaded_entry != nullptr ? "yes" : "no", data);
  if (result == 0 && module.descriptor)
    result = func(QX_INSPECT_FACT, "descriptor", module.descriptor.get(), data);
  if (result == 0 && module.dependency_libs)
    result = each_dependency(module.dependency_libs.get(), func, data);
  if (result == 0)
    result = imports.each(
        [&](const char *key, const char *dll) { return func(QX_INSPECT_FACT, key, dll, data); });
  if (result == 0)
    result = metadata.each([&](const char *key, const char *value) {
      return func(QX_INSPECT_METADATA, key, value, data);
    });
  return result;
}

// The start both calls share: under the lock, within the library's
// lifetime, the module an open of `filename` with `advise` would load is
// located and handed to `read(origin, module, entry)` with the error met on
// entry; -1 with the error pending when there is none.
template <class Read>
int read_located(const char *filename, qx_dladvise *advise, Read read) noexcept {
  ApiLock lock;
  if (refuse_outside_lifetime())
    return -1;
  const SavedError entry;
  const std::optional<LocatedModule> module = locate_module(filename, advise);
  if (!module)
    return -1;
  return read(origin_of(*module), *module, entry);
}

} // namespace
} // namespace vemi

extern "C" {

int qx_dlinspect(const char *filename, qx_dladvise *advise, qx_dlinspect_func *func, void *data) {
  return vemi::read_located(filename, advise,
                            [&](const vemi::ModuleOrigin &origin, const vemi::LocatedModule &module,
                                const vemi::SavedError &entry) {
                              vemi::readers::Metadata metadata, imports;
                              if (vemi::read_module_metadata(origin, metadata, &imports) != 0)
                                return -1;
                              entry.restore();
                              return vemi::report_module(module, imports, metadata, func, data);
                            });
}

int qx_dlforeachsym(const char *filename, qx_dladvise *advise,
                    int (*func)(const char *symbol, void *data), void *data) {
  return vemi::read_located(filename, advise,
                            [&](const vemi::ModuleOrigin &origin, const vemi::LocatedModule &,
                                const vemi::SavedError &entry) {
                              const int result = vemi::walk_module_symbols(origin, func, data);
                              if (result != -1)
                                entry.restore();
                              return result;
                            });
}

} // extern "C"
