// The system dynamic loader "qx_dlopen": a thin adapter over the host's
// dlopen, dlsym and dlclose.
#include <dlfcn.h>

#include "foundation/error.hpp"
#include "loaders/registry.hpp"
#include "state.hpp"

using vemi::state;

namespace {

// The host's error state is cleared before each host call, so that a message
// read after a failure belongs to that failure. glibc clears it itself at the
// start of every dlopen, dlsym and dlclose (and a dlerror() of its own would
// free and later reallocate its error record); elsewhere we call dlerror().
void clear_host_error() noexcept {
#ifndef __GLIBC__
  dlerror();
#endif
}

// The text is copied at once: the host's own buffer dies at its next call.
void report_host_error() noexcept { qx__set_last_error(vemi::keep_host_message(dlerror())); }

qx_module open_with_host(qx_user_data, const char *filename, qx_dladvise *advise) {
  int mode = RTLD_LAZY;
  if (advise != nullptr && advise->is_symglobal)
    mode |= RTLD_GLOBAL;
  clear_host_error();
  void *module = dlopen(filename, mode);
  if (module == nullptr)
    report_host_error();
  return module;
}

int close_with_host(qx_user_data, qx_module module) {
  clear_host_error();
  if (dlclose(module) != 0) {
    report_host_error();
    return 1;
  }
  return 0;
}

void *find_with_host(qx_user_data, qx_module module, const char *name) {
  clear_host_error();
  void *address = dlsym(module, name);
  if (address == nullptr)
    report_host_error();
  return address;
}

} // namespace

namespace vemi {

bool is_system_find(qx_find_sym *find_sym) noexcept { return find_sym == find_with_host; }

// A failure here leaves the host's error state set and its text unread. The
// next host call clears it: glibc does so at the start of every dlsym, and
// elsewhere find_with_host clears it before it asks (see clear_host_error).
void *system_find_quietly(qx_module module, const char *name) noexcept {
  clear_host_error();
  return dlsym(module, name);
}

} // namespace vemi

namespace {

int stop_host_loader(qx_user_data) {
  // The record goes back to whoever removes the loader, who frees it.
  state.dlopen_loader_record = nullptr;
  return 0;
}

} // namespace

extern "C" const qx_dlvtable *dlopen_QXX_get_vtable(qx_user_data loader_data) {
  vemi::ApiLock lock;
  // No initialisation and no symbol prefix.
  static constexpr qx_dlvtable model = {
      vemi::dlopen_loader_name, nullptr,        open_with_host,
      close_with_host,          find_with_host, nullptr,
      stop_host_loader,         nullptr,        QX_DLLOADER_PREPEND};
  return vemi::built_in_record(state.dlopen_loader_record, model, loader_data);
}
