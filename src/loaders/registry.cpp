// The ordered registry of loaders.
#include <cstring>

#include "foundation/assert.hpp"
#include "foundation/error.hpp"
#include "foundation/memory.hpp"
#include "loaders/registry.hpp"
#include "state.hpp"

using vemi::state;

namespace vemi {

qx__slist *find_loader_node(const char *name) noexcept {
  for (qx__slist *node = state.registered_loaders; node != nullptr; node = node->next) {
    const auto *vtable = static_cast<const qx_dlvtable *>(node->userdata);
    VEMI_ASSERT(vtable);
    if (std::strcmp(vtable->name, name) == 0)
      return node;
  }
  return nullptr;
}

// The null `name` of zero-filled memory marks a record not yet filled, so only the first call
// copies `model`; later calls with the same `loader_data` get the same pointer back. `record` is
// the caller's slot in the state: once the loader's exit step has nulled it, the next call
// allocates afresh.
const qx_dlvtable *built_in_record(qx_dlvtable *&record, const qx_dlvtable &model,
                                   qx_user_data loader_data) noexcept {
  if (record == nullptr) {
    record = static_cast<qx_dlvtable *>(qx__zalloc(sizeof(qx_dlvtable)));
    if (record == nullptr)
      return nullptr;
  }
  if (record->name == nullptr) {
    *record = model;
    // Set after the copy, which would overwrite it with the model's own value.
    record->loader_data = loader_data;
    return record;
  }
  if (record->loader_data != loader_data) {
    set_error(QX_ERROR_INIT_LOADER);
    return nullptr;
  }
  return record;
}

} // namespace vemi

extern "C" {

int qx_dlloader_add(const qx_dlvtable *vtable) {
  vemi::ApiLock lock;
  // The priority is read as the int it is stored as and taken as unsigned, so
  // every negative value is refused too.
  if (vtable == nullptr || vtable->module_open == nullptr || vtable->module_close == nullptr ||
      vtable->find_sym == nullptr ||
      static_cast<unsigned>(static_cast<int>(vtable->priority)) > QX_DLLOADER_APPEND) {
    vemi::set_error(QX_ERROR_INVALID_LOADER);
    return 1;
  }
  // Boxed before the list is touched, so running out of memory leaves the registry as it was.
  qx__slist *node = qx__slist_box(vtable);
  if (node == nullptr) {
    vemi::run_alloc_die_hook();
    return 1;
  }
  // Of the accepted priorities only this one goes to the front: prepending A and then B makes a
  // search meet B first.
  if (vtable->priority == QX_DLLOADER_PREPEND)
    state.registered_loaders = qx__slist_cons(node, state.registered_loaders);
  else
    state.registered_loaders = qx__slist_concat(state.registered_loaders, node);
  return 0;
}

// The handle is the list node itself, so it must still be registered when passed in. Null both
// starts the walk and ends it: a loop that passes the final null back begins again at the front.
qx_dlloader qx_dlloader_next(qx_dlloader loader) {
  vemi::ApiLock lock;
  if (loader == nullptr)
    return state.registered_loaders;
  return static_cast<qx__slist *>(loader)->next;
}

const qx_dlvtable *qx_dlloader_get(qx_dlloader loader) {
  vemi::ApiLock lock;
  if (loader == nullptr)
    return nullptr;
  return static_cast<const qx_dlvtable *>(static_cast<qx__slist *>(loader)->userdata);
}

const qx_dlvtable *qx_dlloader_find(const char *name) {
  VEMI_ASSERT(name);
  vemi::ApiLock lock;
  // The search takes no lock of its own and relies on the one held here.
  qx__slist *node = vemi::find_loader_node(name);
  return node != nullptr ? static_cast<const qx_dlvtable *>(node->userdata) : nullptr;
}

} // extern "C"
