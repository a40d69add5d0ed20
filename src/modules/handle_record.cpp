/*
 * Makes and frees handle records, and chains those kept loaded through kept_next, a link separate
 * from the open list's own.
 */
#include "modules/handle_record.hpp"

#include "foundation/alloc_seam.hpp"
#include "modules/answers.hpp"
#include "state.hpp"

namespace vemi {

void free_handle_record(qx_dlhandle *handle) noexcept {
  if (handle == nullptr)
    return;
  forget_answers(handle);
  rt_free(handle->caller_data);
  rt_free(handle->info.filename);
  rt_free(handle->info.name);
  rt_free(handle->dep_handles);
  rt_free(handle->metadata);
  rt_free(handle);
}

owned_record new_handle_record() noexcept {
  owned_record record(static_cast<qx_dlhandle *>(qx__zalloc(sizeof(qx_dlhandle))));
  // Counted up only for a record that was allocated, so one at a reused address still carries a
  // different serial.
  if (record)
    record->serial = ++state.record_serial;
  return record;
}

void keep_handle(qx_dlhandle *handle) noexcept {
  handle->kept_next = state.kept_handles;
  state.kept_handles = handle;
}

} // namespace vemi
