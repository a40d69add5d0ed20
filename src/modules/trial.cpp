// The trial of a file name through the loaders.
#include "modules/trial.hpp"

#include "foundation/alloc_seam.hpp"
#include "foundation/error.hpp"
#include "loaders/registry.hpp"
#include "location/dir_search.hpp"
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

// The built-in messages with which a loader says only that it has no such module.
bool says_only_absent(const char *message) noexcept {
  return message == qx__error_string(QX_ERROR_FILE_NOT_FOUND) ||
         message == qx__error_string(QX_ERROR_NO_SYMBOLS);
}

Finding finding_of(FileKind kind) noexcept {
  switch (kind) {
  case FileKind::missing:
    return Finding::absent;
  case FileKind::regular:
    return Finding::found;
  default:
    return Finding::not_regular;
  }
}

// What a trial came to: `status` 0 with the handle (the record filled in, or
// the handle of the module open already), -1 for a failure whose message is
// final (a refusal of the library's own, or no memory), 1 when the loaders
// refused the file; then `refusal` is the first loader text that says more
// than "not there", where one was asked for.
struct TrialResult {
  int status;
  qx_dlhandle *handle;
  const char *refusal;
};

TrialResult trial(qx_dlhandle *record, const char *filename, qx_dladvise *advise,
                  const qx_dlvtable *vtable, bool want_refusal) noexcept {
  const SavedError saved;

  const AdviceRecord *request = interface_request(advise);

  const bool known_not_open = filename != nullptr && state.name_found_not_open == filename;
  state.name_found_not_open = nullptr;
  if (qx_dlhandle *open = known_not_open ? nullptr : find_open_handle(filename)) {
    if (!accept_open_handle(open, advise))
      return {-1, nullptr, nullptr};
    if (request != nullptr && !check_open_module(*request, open))
      return {-1, nullptr, nullptr};
    ++open->info.ref_count;
    observe_already_open(filename, open);
    return {0, open, nullptr};
  }

  qx_dlhandle *handle = record;
  const char *refusal = nullptr;
  // Before any loader is asked: none of a refused module's code runs.
  if (request != nullptr && !check_new_module(*request, filename, vtable, handle))
    return {-1, nullptr, nullptr};
  if (filename != nullptr) {
    handle->info.filename = qx__strdup(filename);
    if (handle->info.filename == nullptr)
      return {-1, nullptr, nullptr};
  }

  TrialScope scope;
  const unsigned long shutdowns = state.shutdowns;
  const qx_dlvtable *loader = vtable;
  if (loader != nullptr) {
    handle->module = loader->module_open(loader->loader_data, filename, advise);
    if (shut_down_meanwhile(shutdowns, handle, loader))
      return {-1, nullptr, nullptr};
    observe_loader(loader, filename, handle->module);
  } else {
    for (qx_dlloader cursor = qx_dlloader_next(nullptr); cursor != nullptr;
         cursor = qx_dlloader_next(cursor)) {
      loader = qx_dlloader_get(cursor);
      handle->module = loader->module_open(loader->loader_data, filename, advise);
      if (shut_down_meanwhile(shutdowns, handle, loader))
        return {-1, nullptr, nullptr};
      observe_loader(loader, filename, handle->module);
      if (handle->module != nullptr)
        break;
      if (want_refusal && refusal == nullptr) {
        const char *message = pending_error();
        if (message != nullptr && !says_only_absent(message))
          refusal = message;
      }
    }
  }

  if (handle->module == nullptr) {
    rt_free(handle->info.filename);
    handle->info.filename = nullptr;
    return {1, nullptr, refusal};
  }

  if (advise != nullptr) {
    handle->info.is_symglobal = advise->is_symglobal;
    handle->info.is_symlocal = advise->is_symlocal;
    if (advise->is_resident)
      handle->info.is_resident = 1;
  }
  handle->vtable = loader;
  // What a later open of the same file may count on. Preloaded modules are
  // part of the program: bound, and their own symbols resolved, at link time.
  const bool preloaded = loader == state.preopen_loader_record;
  handle->bound_now = preloaded || (advise != nullptr && advise->bind_now);
  handle->deep_bound = preloaded || (advise != nullptr && advise->deep_bind);
  saved.restore();
  return {0, handle, nullptr};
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

bool accept_open_handle(qx_dlhandle *open, const qx_dladvise *advise) noexcept {
  if (advise == nullptr)
    return true;
  const char *shown = open->info.filename != nullptr ? open->info.filename : "the program";
  if (advise->bind_now && !open->bound_now) {
    set_error_with_detailf(QX_ERROR_CANNOT_OPEN,
                           "%s is open already, with lazy binding: immediate binding cannot be "
                           "given to it now",
                           shown);
    return false;
  }
  if (advise->deep_bind && !open->deep_bound) {
    set_error_with_detailf(QX_ERROR_CANNOT_OPEN,
                           "%s is open already, without deep binding: it cannot be given now",
                           shown);
    return false;
  }
  if (advise->no_delete && open->info.filename != nullptr &&
      open->vtable == state.dlopen_loader_record && !system_keep_mapped(open->info.filename)) {
    set_error_with_detailf(QX_ERROR_CANNOT_OPEN, "%s could not be kept mapped", shown);
    return false;
  }
  return true;
}

int tryall_dlopen(qx_dlhandle **phandle, const char *filename, qx_dladvise *advise,
                  const qx_dlvtable *vtable) noexcept {
  const TrialResult result = trial(*phandle, filename, advise, vtable, false);
  if (result.status != 0)
    return 1;
  *phandle = result.handle;
  return 0;
}

qx_dlhandle *trial_open_file(qx_dlhandle *record, const char *filename, qx_dladvise *advise,
                             FileKnown known, bool *was_file) noexcept {
  if (known == FileKnown::not_found)
    observe_bare_name(filename);
  const TrialResult result = trial(record, filename, advise, nullptr, true);
  if (result.status <= 0)
    return result.handle;
  const char *refusal = result.refusal;
  if (advise != nullptr && advise->no_load) {
    set_error_with_detail(QX_ERROR_FILE_NOT_FOUND, "not loaded");
    return nullptr;
  }
  bool file = known == FileKnown::found;
  if (known == FileKnown::unchecked) {
    // Looked at only now that it failed: an open that succeeds pays nothing.
    const Finding finding = finding_of(file_kind(filename));
    observe_candidate(SearchTarget::module_file, filename, finding);
    file = finding == Finding::found;
  }
  *was_file = *was_file || file;
  if (!file)
    set_error(QX_ERROR_FILE_NOT_FOUND);
  else if (refusal != nullptr)
    qx__set_last_error(refusal);
  return nullptr;
}

} // namespace vemi
