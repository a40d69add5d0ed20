// Taking a loader out of the registry, once no open module depends on it.
#include <cstring>

#include "foundation/assert.hpp"
#include "foundation/error.hpp"
#include "loaders/registry.hpp"
#include "modules/handle_record.hpp"
#include "state.hpp"

using vemi::state;

namespace {

void *node_named(qx__slist *node, void *name) {
  const auto *vtable = static_cast<const qx_dlvtable *>(node->userdata);
  return std::strcmp(vtable->name, static_cast<const char *>(name)) == 0 ? node : nullptr;
}

} // namespace

extern "C" qx_dlvtable *qx_dlloader_remove(const char *name) {
  VEMI_ASSERT(name);
  vemi::ApiLock lock;
  qx__slist *node = vemi::find_loader_node(name);
  if (node == nullptr) {
    vemi::set_error(QX_ERROR_INVALID_LOADER);
    return nullptr;
  }
  const auto *vtable = static_cast<const qx_dlvtable *>(node->userdata);

  qx_dlinterface_id *all = qx_dlinterface_register("qx_dlloader_remove", nullptr);
  if (all == nullptr)
    return nullptr;
  bool in_use = false, resident = false;
  for (qx_dlhandle *handle = qx_dlhandle_iterate(all, nullptr); handle != nullptr;
       handle = qx_dlhandle_iterate(all, handle)) {
    if (handle->vtable == vtable) {
      in_use = true;
      if (qx_dlisresident(handle) == 1)
        resident = true;
    }
  }
  qx_dlinterface_free(all);

  if (in_use) {
    // A loader held by a resident module is no failure: it simply stays.
    if (!resident)
      vemi::set_error(QX_ERROR_REMOVE_LOADER);
    return nullptr;
  }
  if (vtable->loader_exit != nullptr && vtable->loader_exit(vtable->loader_data) != 0)
    return nullptr;

  // The exit operation may have changed the registry: look the name up again.
  auto *removed = static_cast<qx__slist *>(
      qx__slist_remove(&state.registered_loaders, node_named, const_cast<char *>(name)));
  return static_cast<qx_dlvtable *>(qx__slist_unbox(removed));
}
