// The trial of a file name through the loaders.
#include "modules/trial.hpp"

#include "foundation/alloc_seam.hpp"
#include "foundation/error.hpp"
#include "modules/handle_index.hpp"
#include "modules/handle_record.hpp"
#include "modules/interface_check.hpp"
#include "modules/observer.hpp"
#include "state.hpp"

namespace vemi {

namespace {

// Counts the trials under way; the last one to return frees the loader
// records retired meanwhile.
class TrialScope {
public:
  TrialScope() noexcept { ++state.trials_running; }
  ~TrialScope() {
    if (--state.trials_running > 0)
      return;
    for (std::size_t i = 0; i < state.retired_loader_count; ++i)
      rt_free(state.retired_loaders[i]);
    rt_free(state.retired_loaders);
    state.retired_loaders = nullptr;
    state.retired_loader_count = 0;
  }
  TrialScope(const TrialScope &) = delete;
  TrialScope &operator=(const TrialScope &) = delete;
};

// After a loader's answer: true when the library was shut down meanwhile (by
// the module's own code, as it loaded). The module the loader opened is
// closed again and the trial ends with "library already shutdown": nothing
// of it may be linked, and the registry it walked is gone.
bool shut_down_meanwhile(unsigned long shutdowns, qx_dlhandle *handle,
                         const qx_dlvtable *loader) noexcept {
  if (state.shutdowns == shutdowns)
    return false;
  if (handle->module != nullptr)
    (void)loader->module_close(loader->loader_data, handle->module);
  handle->module = nullptr;
  rt_free(handle->info.filename);
  handle->info.filename = nullptr;
  set_error_with_detail(QX_ERROR_SHUTDOWN, "the library was shut down while the module opened");
  return true;
}

} // namespace

void retire_loader_record(qx_dlvtable *record) noexcept {
  if (state.trials_running == 0) {
    rt_free(record);
    return;
  }
  auto *grown = static_cast<qx_dlvtable **>(
      rt_realloc(state.retired_loaders, (state.retired_loader_count + 1) * sizeof(qx_dlvtable *)));
  // Without memory the record is left allocated: a leak, not a use after free.
  if (grown == nullptr)
    return;
  state.retired_loaders = grown;
  state.retired_loaders[state.retired_loader_count++] = record;
}

int tryall_dlopen(qx_dlhandle **phandle, const char *filename, qx_dladvise *advise,
                  const qx_dlvtable *vtable) noexcept {
  const char *saved_error = qx__get_last_error();

  const AdviceRecord *request = interface_request(advise);

  if (qx_dlhandle *open = find_open_handle(filename)) {
    if (request != nullptr && !check_open_module(*request, open))
      return 1;
    ++open->info.ref_count;
    observe_already_open(filename, open);
    *phandle = open;
    return 0;
  }

  qx_dlhandle *handle = *phandle;
  // Before any loader is asked: none of a refused module's code runs.
  if (request != nullptr && !check_new_module(*request, filename, vtable, handle))
    return 1;
  if (filename != nullptr) {
    handle->info.filename = qx__strdup(filename);
    if (handle->info.filename == nullptr)
      return 1;
  }

  TrialScope scope;
  const unsigned long shutdowns = state.shutdowns;
  const qx_dlvtable *loader = vtable;
  if (loader != nullptr) {
    handle->module = loader->module_open(loader->loader_data, filename, advise);
    if (shut_down_meanwhile(shutdowns, handle, loader))
      return 1;
    observe_loader(loader, filename, handle->module);
  } else {
    for (qx_dlloader cursor = qx_dlloader_next(nullptr); cursor != nullptr;
         cursor = qx_dlloader_next(cursor)) {
      loader = qx_dlloader_get(cursor);
      handle->module = loader->module_open(loader->loader_data, filename, advise);
      if (shut_down_meanwhile(shutdowns, handle, loader))
        return 1;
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

} // namespace vemi
