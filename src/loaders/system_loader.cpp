// The loader record of "qx_dlopen", the same on every host: no
// initialisation, no symbol prefix, prepended, over the host's calls.
#include "loaders/system_loader.hpp"

#include "loaders/registry.hpp"
#include "state.hpp"

using vemi::state;

namespace vemi {

bool is_system_find(qx_find_sym *find_sym) noexcept {
  return find_sym == system_loader::find_with_host;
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
  using namespace vemi::system_loader;
  static constexpr qx_dlvtable model = {
      vemi::dlopen_loader_name, nullptr,        open_with_host,
      close_with_host,          find_with_host, nullptr,
      stop_host_loader,         nullptr,        QX_DLLOADER_PREPEND};
  return vemi::built_in_record(state.dlopen_loader_record, model, loader_data);
}
