/*
 * Answers the tool's questions from the library's own structures. Facts about a handle are read
 * straight from its fields and its loader's table, while a module's names come from locating the
 * module and walking its symbols twice. Only ask_loader shields the library's pending error;
 * list_module_names leaves it for the caller to report.
 */
#include "internals.hpp"

#include <set>

#include "modules/locate.hpp"
#include "modules/module_reading.hpp"

#include "modules/handle_record.hpp"

namespace vemi_tool {

std::vector<qx_dlhandle *> dependencies_of(const qx_dlhandle *handle) {
  // With dep_handles holding c, b, a the result is a, b, c; a count of 0 gives an empty list.
  std::vector<qx_dlhandle *> list;
  // The handles are stored from the last dependency listed to the first.
  for (int i = handle->dep_count; i-- > 0;)
    list.push_back(handle->dep_handles[i]);
  return list;
}

const char *loader_name(const qx_dlhandle *handle) { return handle->vtable->name; }

std::string symbol_prefix(const qx_dlhandle *handle) {
  const char *prefix = handle->vtable->sym_prefix;
  return prefix != nullptr ? prefix : "";
}

void *ask_loader(const qx_dlhandle *handle, const std::string &symbol) {
  // Destroyed after find_sym has returned, so the earlier message comes back whatever the loader
  // answered.
  const PendingErrorKept kept;
  const qx_dlvtable *loader = handle->vtable;
  return loader->find_sym(loader->loader_data, handle->module, symbol.c_str());
}

const qx_dlinfo &info_of(const qx_dlhandle *handle) { return handle->info; }

ObserverInstalled::ObserverInstalled(vemi::OpenObserver *observer) : observer_(observer) {
  vemi::subscribe(observer);
}

ObserverInstalled::~ObserverInstalled() { vemi::unsubscribe(observer_); }

bool list_module_names(const std::string &name, qx_dladvise *advise,
                       std::vector<ListedName> &names) {
  // The origin below only borrows pointers from this object, so it has to outlive both walks.
  const std::optional<vemi::LocatedModule> module = vemi::locate_module(name.c_str(), advise);
  if (!module)
    return false;
  vemi::ModuleOrigin origin;
  origin.path = module->preloaded_entry == nullptr ? module->file.get() : nullptr;
  origin.preloaded_entry = module->preloaded_entry;
  // The names as the module has them first, to tell the module-local ones.
  std::set<std::string> raw;
  auto add_raw = [](const char *symbol, void *data) {
    static_cast<std::set<std::string> *>(data)->insert(symbol);
    return 0;
  };
  if (vemi::walk_module_symbols(origin, add_raw, &raw) != 0)
    return false;
  // Set only after the first walk, which needs the names without a module to relate them to.
  origin.module_name = module->module_name.get();
  struct Listing {
    std::vector<ListedName> *names;
    const std::set<std::string> *raw;
    std::string prefix;
  } listing{&names, &raw, std::string(module->module_name.get()) + "_QXX_"};
  auto add = [](const char *symbol, void *data) {
    auto *l = static_cast<Listing *>(data);
    // For module foo, the name run is marked module-local when the first walk met foo_QXX_run.
    // Names are appended as they come, so a failed second walk can leave some behind.
    l->names->push_back({symbol, l->raw->count(l->prefix + symbol) != 0});
    return 0;
  };
  return vemi::walk_module_symbols(origin, add, &listing) == 0;
}

} // namespace vemi_tool
