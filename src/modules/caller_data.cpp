// Caller data on handles, and walks over the open handles.
#include <cstring>

#include "foundation/alloc_seam.hpp"
#include "foundation/assert.hpp"
#include "foundation/error.hpp"
#include "modules/handle_index.hpp"
#include "modules/handle_record.hpp"
#include "state.hpp"

using vemi::state;

namespace {

bool belongs(qx_dlinterface_id *iface, qx_dlhandle *handle) noexcept {
  return iface->iterator == nullptr || iface->iterator(handle, iface->id_string) == 0;
}

std::size_t used_entries(const caller_data_entry *entries) noexcept {
  std::size_t n = 0;
  if (entries != nullptr)
    while (entries[n].key != nullptr)
      ++n;
  return n;
}

} // namespace

extern "C" {

qx_dlinterface_id *qx_dlinterface_register(const char *id_string, qx_dlhandle_interface *iface) {
  VEMI_ASSERT(id_string);
  vemi::ApiLock lock;
  auto *record = static_cast<qx_dlinterface_id *>(qx__malloc(sizeof(qx_dlinterface_id)));
  if (record == nullptr)
    return nullptr;
  record->id_string = qx__strdup(id_string);
  if (record->id_string == nullptr) {
    vemi::rt_free(record);
    return nullptr;
  }
  record->iterator = iface;
  return record;
}

void qx_dlinterface_free(qx_dlinterface_id *key) {
  if (key == nullptr)
    return;
  vemi::ApiLock lock;
  // Keys are compared by address, and a later interface may be given the same
  // block: the data held under this one must not pass to it.
  for (qx_dlhandle *handle = state.open_handles; handle != nullptr; handle = handle->next)
    if (caller_data_entry *entries = handle->caller_data)
      for (; entries->key != nullptr; ++entries)
        if (entries->key == key)
          entries->data = nullptr;
  vemi::rt_free(key->id_string);
  vemi::rt_free(key);
}

void *qx_dlcaller_set_data(qx_dlinterface_id *key, qx_dlhandle *handle, void *data) {
  VEMI_ASSERT(key);
  vemi::ApiLock lock;
  if (!vemi::is_open_handle(handle)) {
    vemi::set_error(QX_ERROR_INVALID_HANDLE);
    return nullptr;
  }
  std::size_t n = used_entries(handle->caller_data);
  for (std::size_t i = 0; i < n; ++i) {
    if (handle->caller_data[i].key == key) {
      void *previous = handle->caller_data[i].data;
      handle->caller_data[i].data = data;
      return previous;
    }
  }
  auto *grown = static_cast<caller_data_entry *>(
      qx__realloc(handle->caller_data, (n + 2) * sizeof(caller_data_entry)));
  if (grown == nullptr)
    return nullptr;
  handle->caller_data = grown;
  grown[n].key = key;
  grown[n].data = data;
  grown[n + 1].key = nullptr;
  return nullptr;
}

void *qx_dlcaller_get_data(qx_dlinterface_id *key, qx_dlhandle *handle) {
  VEMI_ASSERT(key);
  vemi::ApiLock lock;
  if (!vemi::is_open_handle(handle)) {
    vemi::set_error(QX_ERROR_INVALID_HANDLE);
    return nullptr;
  }
  if (handle->caller_data == nullptr)
    return nullptr;
  for (const caller_data_entry *entry = handle->caller_data; entry->key != nullptr; ++entry)
    if (entry->key == key)
      return entry->data;
  return nullptr;
}

qx_dlhandle *qx_dlhandle_iterate(qx_dlinterface_id *iface, qx_dlhandle *place) {
  VEMI_ASSERT(iface);
  vemi::ApiLock lock;
  // A place that was closed since holds no way on.
  if (place != nullptr && !vemi::is_open_handle(place)) {
    vemi::set_error(QX_ERROR_INVALID_HANDLE);
    return nullptr;
  }
  qx_dlhandle *handle = place != nullptr ? place->next : state.open_handles;
  for (; handle != nullptr; handle = handle->next)
    if (belongs(iface, handle))
      return handle;
  return nullptr;
}

qx_dlhandle *qx_dlhandle_fetch(qx_dlinterface_id *iface, const char *module_name) {
  VEMI_ASSERT(iface);
  VEMI_ASSERT(module_name);
  vemi::ApiLock lock;
  for (qx_dlhandle *handle = qx_dlhandle_iterate(iface, nullptr); handle != nullptr;
       handle = qx_dlhandle_iterate(iface, handle))
    if (handle->info.name != nullptr && std::strcmp(handle->info.name, module_name) == 0)
      return handle;
  return nullptr;
}

int qx_dlhandle_map(qx_dlinterface_id *iface, int (*func)(qx_dlhandle *handle, void *data),
                    void *data) {
  VEMI_ASSERT(iface);
  VEMI_ASSERT(func);
  vemi::ApiLock lock;
  // The callback may close handles, this one, the next one or any other, and
  // open new ones. Each handle is marked when it is reached, and the way on
  // is found again after every call: from this handle while it is open, else
  // from the one that came next while that one is, else from the head, past
  // what this walk has marked. A shutdown by the callback ends the walk.
  const unsigned long long mark = ++state.walk_serial;
  const unsigned long shutdowns = state.shutdowns;
  qx_dlhandle *handle = state.open_handles;
  while (handle != nullptr) {
    handle->walk_mark = mark;
    qx_dlhandle *following = handle->next;
    if (belongs(iface, handle))
      if (int result = func(handle, data))
        return result;
    if (state.shutdowns != shutdowns)
      return 0;
    if (vemi::is_open_handle(handle))
      handle = handle->next;
    else if (following != nullptr && vemi::is_open_handle(following))
      handle = following;
    else
      handle = state.open_handles;
    while (handle != nullptr && handle->walk_mark == mark)
      handle = handle->next;
  }
  return 0;
}

} // extern "C"
