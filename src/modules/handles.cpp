// Handles: closing, residency, the information record.
#include "modules/handles.hpp"

#include "foundation/alloc_seam.hpp"
#include "foundation/error.hpp"
#include "modules/handle_index.hpp"
#include "modules/handle_record.hpp"
#include "modules/observer.hpp"
#include "state.hpp"

namespace vemi {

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
  if (!vemi::is_open_handle(handle)) {
    vemi::set_error(QX_ERROR_INVALID_HANDLE);
    return 1;
  }
  handle->info.is_resident = 1;
  return 0;
}

int qx_dlisresident(qx_dlhandle *handle) {
  vemi::ApiLock lock;
  if (!vemi::is_open_handle(handle)) {
    vemi::set_error(QX_ERROR_INVALID_HANDLE);
    return -1;
  }
  return handle->info.is_resident ? 1 : 0;
}

const qx_dlinfo *qx_dlgetinfo(qx_dlhandle *handle) {
  vemi::ApiLock lock;
  if (!vemi::is_open_handle(handle)) {
    vemi::set_error(QX_ERROR_INVALID_HANDLE);
    return nullptr;
  }
  return &handle->info;
}

} // extern "C"
