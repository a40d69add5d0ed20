#include "internals.hpp"

#include "modules/handle_record.hpp"

namespace vemi_tool {

std::vector<qx_dlhandle *> dependencies_of(const qx_dlhandle *handle) {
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
  const PendingErrorKept kept;
  const qx_dlvtable *loader = handle->vtable;
  return loader->find_sym(loader->loader_data, handle->module, symbol.c_str());
}

const qx_dlinfo &info_of(const qx_dlhandle *handle) { return handle->info; }

ObserverInstalled::ObserverInstalled(vemi::OpenObserver *observer) : observer_(observer) {
  vemi::subscribe(observer);
}

ObserverInstalled::~ObserverInstalled() { vemi::unsubscribe(observer_); }

} // namespace vemi_tool
