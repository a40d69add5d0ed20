// Bringing the library up and taking it down again.
#include "modules/lifecycle.hpp"

#include <algorithm>

#include "foundation/alloc_seam.hpp"
#include "foundation/assert.hpp"
#include "foundation/error.hpp"
#include "loaders/loaded_names.hpp"
#include "location/host_paths.hpp"
#include "location/path_list.hpp"
#include "modules/handle_index.hpp"
#include "modules/handle_record.hpp"
#include "modules/observer.hpp"
#include "modules/trial.hpp"
#include "state.hpp"

using vemi::state;

namespace {

int loader_init_fn(qx_get_vtable_fn *get_vtable) noexcept {
  const qx_dlvtable *vtable = get_vtable != nullptr ? get_vtable(nullptr) : nullptr;
  int errors = qx_dlloader_add(vtable);
  VEMI_ASSERT(errors || vtable);
  if (errors != 0)
    return errors;
  if (vtable->loader_init != nullptr && vtable->loader_init(vtable->loader_data) != 0) {
    vemi::set_error(QX_ERROR_INIT_LOADER);
    return 1;
  }
  return 0;
}

int loader_init_callback(qx_dlhandle *handle) {
  return loader_init_fn(reinterpret_cast<qx_get_vtable_fn *>(qx_dlsym(handle, "get_vtable")));
}

bool registry_holds(const qx_dlvtable *vtable) noexcept {
  for (qx_dlloader cursor = qx_dlloader_next(nullptr); cursor != nullptr;
       cursor = qx_dlloader_next(cursor))
    if (qx_dlloader_get(cursor) == vtable)
      return true;
  return false;
}

// The references to `handle` held in the dependency arrays of other
// non-resident open handles: those go when their holders are closed.
int held_references(const qx_dlhandle *handle) noexcept {
  int held = 0;
  for (const qx_dlhandle *holder = state.open_handles; holder != nullptr; holder = holder->next)
    if (!holder->info.is_resident)
      for (int i = 0; i < holder->dep_count; ++i)
        if (holder->dep_handles[i] == handle)
          ++held;
  return held;
}

// What one pass of close_open_handles met.
struct ClosePass {
  bool met_non_resident = false;
  bool closed_any = false;
  int highest_count = 0; // the highest reference count of a non-resident handle
  int errors = 0;        // closes that failed
};

// Closes the non-resident handles with at most `level` references, except
// those whose every reference is held by another module's dependency array
// (unless `ignore_holds`).
ClosePass close_pass(int level, bool ignore_holds) noexcept {
  ClosePass pass;
  qx_dlhandle *handle = state.open_handles;
  while (handle != nullptr) {
    qx_dlhandle *next = handle->next;
    if (handle->info.is_resident) {
      handle = next;
      continue;
    }
    pass.met_non_resident = true;
    pass.highest_count = std::max(pass.highest_count, handle->info.ref_count);
    if (handle->info.ref_count <= level &&
        (ignore_holds || held_references(handle) < handle->info.ref_count)) {
      pass.closed_any = true;
      if (qx_dlclose(handle) != 0)
        ++pass.errors;
      // The close took the next handle away as a dependency.
      if (next != nullptr && !vemi::is_open_handle(next))
        next = state.open_handles;
    }
    handle = next;
  }
  return pass;
}

// Closes the non-resident handles in passes of rising reference-count level,
// so that modules with fewer outstanding references go first and take their
// dependency handles with them. A handle whose every reference is held by
// another module's dependency array is left to that module: closing it first
// would free it under its holder. Returns the number of failed closes.
int close_open_handles() noexcept {
  int errors = 0;
  bool ignore_holds = false;
  for (int level = 1; state.open_handles != nullptr; ++level) {
    const ClosePass pass = close_pass(level, ignore_holds);
    errors += pass.errors;
    if (!pass.met_non_resident)
      break;
    // Holds that never go (a handle closed behind its holders' backs) must
    // not keep the shutdown from ending.
    if (!pass.closed_any && level >= pass.highest_count)
      ignore_holds = true;
  }
  return errors;
}

bool is_registry_node(qx_dlloader cursor) noexcept {
  for (qx_dlloader node = qx_dlloader_next(nullptr); node != nullptr; node = qx_dlloader_next(node))
    if (node == cursor)
      return true;
  return false;
}

} // namespace

namespace vemi {

bool refuse_outside_lifetime() noexcept {
  if (state.init_count > 0 || state.shutting_down) [[likely]]
    return false;
  set_error_with_detail(QX_ERROR_SHUTDOWN, state.ever_initialised
                                               ? "shut down by qx_dlexit"
                                               : "not initialised: call qx_dlinit first");
  return true;
}

} // namespace vemi

extern "C" {

int qx_dlinit(void) {
  vemi::ApiLock lock;
  if (++state.init_count != 1)
    return 0;
  state.ever_initialised = true;
  vemi::start_builtin_subscribers();
  state.alloc_die_hook = qx__alloc_die_callback;

  // Handles still recorded from an earlier run are forgotten, not closed:
  // they stay loaded, and reachable for the leak checker.
  for (qx_dlhandle *handle = state.open_handles; handle != nullptr; handle = handle->next)
    vemi::keep_handle(handle);
  vemi::clear_open_handles();
  // A search path set before start-up is discarded; its string is freed so
  // that nothing leaks.
  vemi::replace_user_search_path(nullptr);

  if (int errors = loader_init_fn(preopen_QXX_get_vtable))
    return errors;
  if (int errors = qx_dlpreload(qx_vemi_QXX_preloaded_symbols))
    return errors;
  if (int errors = qx_dlpreload_open("vemi", loader_init_callback))
    return errors;
  vemi::read_host_paths();
  return 0;
}

int qx_dlexit(void) {
  vemi::ApiLock lock;
  if (state.init_count == 0) {
    vemi::set_error(QX_ERROR_SHUTDOWN);
    return 1;
  }
  if (--state.init_count > 0)
    return 0;
  state.shutting_down = true;
  ++state.shutdowns;

  // Resident handles at the head leave the list without being closed.
  while (state.open_handles != nullptr && state.open_handles->info.is_resident) {
    qx_dlhandle *handle = state.open_handles;
    vemi::unlink_open_handle(handle);
    vemi::keep_handle(handle);
  }

  int errors = close_open_handles();
  if (errors == 0)
    qx__set_last_error(nullptr);

  for (qx_dlloader cursor = qx_dlloader_next(nullptr); cursor != nullptr;) {
    qx_dlloader next = qx_dlloader_next(cursor);
    const qx_dlvtable *vtable = qx_dlloader_get(cursor);
    if (qx_dlvtable *removed = qx_dlloader_remove(vtable->name)) {
      // A record registered twice is freed by its last removal only.
      if (!registry_holds(removed))
        vemi::retire_loader_record(removed);
    } else if (qx__get_last_error() != nullptr) {
      ++errors;
    }
    // A loader's exit may have removed the entry that was to come next.
    if (next != nullptr && !is_registry_node(next))
      next = is_registry_node(cursor) ? qx_dlloader_next(cursor) : qx_dlloader_next(nullptr);
    cursor = next;
  }

  vemi::replace_user_search_path(nullptr);
  vemi::forget_host_paths();
  vemi::forget_loaded_names();
  state.shutting_down = false;
  vemi::stop_builtin_subscribers();
  return errors;
}

} // extern "C"
