// Handles: the trial of a file name through the loaders, closing, residency.
#include <cstring>

#include "foundation/alloc_seam.hpp"
#include "foundation/error.hpp"
#include "modules/handle.hpp"
#include "modules/observer.hpp"
#include "state.hpp"

using vemi::state;

namespace vemi {

int tryall_dlopen(qx_dlhandle **phandle, const char *filename, qx_dladvise *advise,
                  const qx_dlvtable *vtable) noexcept {
  const char *saved_error = qx__get_last_error();

  if (qx_dlhandle *open = find_open_handle(filename)) {
    ++open->info.ref_count;
    observe_already_open(filename, open);
    *phandle = open;
    return 0;
  }

  qx_dlhandle *handle = *phandle;
  if (filename != nullptr) {
    handle->info.filename = qx__strdup(filename);
    if (handle->info.filename == nullptr)
      return 1;
  }

  const qx_dlvtable *loader = vtable;
  if (loader != nullptr) {
    handle->module = loader->module_open(loader->loader_data, filename, advise);
    observe_loader(loader, filename, handle->module);
  } else {
    for (qx_dlloader cursor = qx_dlloader_next(nullptr); cursor != nullptr;
         cursor = qx_dlloader_next(cursor)) {
      loader = qx_dlloader_get(cursor);
      handle->module = loader->module_open(loader->loader_data, filename, advise);
      observe_loader(loader, filename, handle->module);
      if (handle->module != nullptr)
        break;
    }
  }

  if (handle->module == nullptr) {
    rt_free(handle->info.filename);
    handle->info.filename = nullptr;
    return 1;
  }

  if (advise != nullptr) {
    handle->info.is_symglobal = advise->is_symglobal;
    handle->info.is_symlocal = advise->is_symlocal;
    if (advise->is_resident)
      handle->info.is_resident = 1;
  }
  handle->vtable = loader;
  qx__set_last_error(saved_error);
  return 0;
}

int close_dep_handles(qx_dlhandle *handle) noexcept {
  int errors = 0;
  for (int i = 0; i < handle->dep_count; ++i) {
    qx_dlhandle *dependency = handle->dep_handles[i];
    // A dependency closed more often than opened is gone already: it is
    // neither read nor closed again.
    if (!is_open_handle(dependency))
      continue;
    if (!dependency->info.is_resident)
      errors += qx_dlclose(dependency);
  }
  rt_free(handle->dep_handles);
  handle->dep_handles = nullptr;
  return errors;
}

void free_handle_record(qx_dlhandle *handle) noexcept {
  if (handle == nullptr)
    return;
  rt_free(handle->caller_data);
  rt_free(handle->info.filename);
  rt_free(handle->info.name);
  rt_free(handle->dep_handles);
  rt_free(handle);
}

void keep_handle(qx_dlhandle *handle) noexcept {
  handle->kept_next = state.kept_handles;
  state.kept_handles = handle;
}

} // namespace vemi

extern "C" {

int qx_dlclose(qx_dlhandle *handle) {
  vemi::ApiLock lock;
  // The handle is looked up, never read, before it is known to be open.
  if (!vemi::is_open_handle(handle)) {
    vemi::set_error(QX_ERROR_INVALID_HANDLE);
    return 1;
  }

  --handle->info.ref_count;
  if (handle->info.ref_count <= 0 && !handle->info.is_resident) {
    vemi::unlink_open_handle(handle);
    int errors = handle->vtable->module_close(handle->vtable->loader_data, handle->module);
    vemi::observe_closed(handle, true, errors);
    if (handle->dep_handles != nullptr)
      errors += vemi::close_dep_handles(handle);
    vemi::free_handle_record(handle);
    return errors;
  }
  vemi::observe_closed(handle, false, 0);
  if (handle->info.is_resident) {
    vemi::set_error(QX_ERROR_CLOSE_RESIDENT_MODULE);
    return 1;
  }
  return 0;
}

int qx_dlmakeresident(qx_dlhandle *handle) {
  vemi::ApiLock lock;
  if (handle == nullptr) {
    vemi::set_error(QX_ERROR_INVALID_HANDLE);
    return 1;
  }
  handle->info.is_resident = 1;
  return 0;
}

int qx_dlisresident(qx_dlhandle *handle) {
  vemi::ApiLock lock;
  if (handle == nullptr) {
    vemi::set_error(QX_ERROR_INVALID_HANDLE);
    return -1;
  }
  return handle->info.is_resident ? 1 : 0;
}

const qx_dlinfo *qx_dlgetinfo(qx_dlhandle *handle) {
  vemi::ApiLock lock;
  if (handle == nullptr) {
    vemi::set_error(QX_ERROR_INVALID_HANDLE);
    return nullptr;
  }
  return &handle->info;
}

} // extern "C"
