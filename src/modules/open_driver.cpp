// The open driver: every open of the library ends here. Each step resolves
// where the name would come from (modules/resolve.hpp) and loads what it found.
#include "modules/open_driver.hpp"

#include <cstring>

#include "foundation/error.hpp"
#include "foundation/memory.hpp"
#include "loaders/preopen_loader.hpp"
#include "loaders/registry.hpp"
#include "modules/descriptor_branch.hpp"
#include "modules/explanation.hpp"
#include "modules/handle_index.hpp"
#include "modules/interface_check.hpp"
#include "modules/lifecycle.hpp"
#include "modules/observer.hpp"
#include "modules/resolve.hpp"
#include "modules/trial.hpp"
#include "state.hpp"

namespace vemi {

namespace {

bool preload_only(const qx_dladvise *advise) noexcept {
  return advise != nullptr && advise->try_preload_only;
}

// Hands out what a loading step made. A record that the trial filled is
// linked under `module_name`; when the trial found the file open already,
// that handle is handed out and the record goes. Which of the two it is
// shows in the handle, not in the count: a resident handle closed more
// often than opened has a count of 0 or less.
qx_dlhandle *register_handle(LoadResult loaded, owned_str module_name) noexcept {
  if (loaded.handle != loaded.record.get())
    return loaded.handle;
  qx_dlhandle *handle = loaded.record.release();
  handle->info.ref_count = 1;
  rt_free(handle->info.name);
  handle->info.name = module_name.release();
  handle->sized_name = handle->info.name;
  handle->name_length = handle->info.name != nullptr ? std::strlen(handle->info.name) : 0;
  handle->opens_as_given =
      handle->info.filename != nullptr && opens_as_given(handle->info.filename);
  link_open_handle(handle);
  return handle;
}

// A new record through the trial of `filename` (`vtable`: the one loader to ask).
LoadResult load_record(const char *filename, qx_dladvise *advise, const qx_dlvtable *vtable,
                       bool resident = false) noexcept {
  LoadResult loaded;
  loaded.record = new_handle_record();
  if (!loaded.record) {
    loaded.errors = 1;
    return loaded;
  }
  if (resident)
    loaded.record->info.is_resident = 1;
  loaded.handle = trial_open(loaded.record.get(), filename, advise, vtable);
  if (loaded.handle == nullptr) {
    loaded.record.reset();
    loaded.errors = 1;
  }
  return loaded;
}

// The program itself: resident, asked of every loader.
OpenResult open_program(qx_dladvise *advise) noexcept {
  const SavedError saved;
  LoadResult loaded = load_record(nullptr, advise, nullptr, true);
  if (loaded.handle == nullptr)
    return {nullptr, loaded.errors};
  qx_dlhandle *handle = register_handle(std::move(loaded), owned_str());
  saved.restore();
  return {handle, 0};
}

// A second open of a path that is open already: the trial would hand out
// that handle once the working names were built, and the run would free them
// again unused. Whether the name reaches the trial unchanged is a property
// of the text, worked out once when the handle was linked.
OpenResult open_again(const char *filename, qx_dladvise *advise) noexcept {
  qx_dlhandle *open = find_open_handle(filename);
  if (open == nullptr || !open->opens_as_given)
    return {};
  observe_attempt(filename);
  if (!accept_open_handle(open, advise))
    return {nullptr, 1, true};
  ++open->info.ref_count;
  observe_already_open(filename, open);
  return {open, 0};
}

// The preloaded copy of a name without a directory part, asked of the
// preloaded-symbol loader alone; no handle when that loader is not registered
// or has no such module.
LoadResult open_preloaded(const WorkingNames &names, qx_dladvise *advise) noexcept {
  LoadResult loaded;
  const qx_dlvtable *preopen = qx_dlloader_find(preopen_loader_name);
  if (preopen == nullptr)
    return loaded;
  owned_str archive = make_archive_name(names.module_name.get());
  if (archive)
    loaded.record = new_handle_record();
  if (!loaded.record) {
    loaded.errors = 1;
    return loaded;
  }
  observe_preloaded_check(archive.get());
  loaded.handle = trial_open(loaded.record.get(), archive.get(), advise, preopen);
  if (loaded.handle == nullptr) {
    loaded.record.reset();
    // A preloaded copy that is there, refused by the interface check, ends
    // the open: it would win over any file.
    if (interface_request(advise) != nullptr && find_preloaded_module(archive.get()) != nullptr)
      loaded.errors = 1;
  }
  return loaded;
}

// A module file: the path as given, or the first readable candidate of the
// search lists; when nothing readable was found there, the loaders may know
// the name in their own way.
LoadResult open_module_file(const WorkingNames &names, qx_dladvise *advise) noexcept {
  LoadResult loaded;
  loaded.record = new_handle_record();
  if (!loaded.record) {
    loaded.errors = 1;
    return loaded;
  }
  ModuleSearch search{loaded.record.get(), false};
  // What is not a regular file is refused before any loader may read it (a
  // FIFO would block the open). A name the host holds already opens without
  // touching the file, so it is spared the look.
  if (names.has_dir() && !system_holds_by_name(names.attempt.get()) &&
      refuse_non_regular(names.attempt.get())) {
    search.trial = nullptr;
    search.found_file = true; // there, and refused in its own words
  } else if (names.has_dir()) {
    search.trial = trial_open_file(search.trial, names.attempt.get(), advise, FileKnown::unchecked,
                                   &search.found_file);
  } else if (!search_module_file(names.base_name, [&search, advise](char *file) {
               return find_handle(file, search, advise);
             })) {
    search.trial = trial_open_file(search.trial, names.attempt.get(), advise, FileKnown::not_found,
                                   &search.found_file);
  }
  qx_dlhandle *trial = search.trial;
  loaded.handle = trial;
  loaded.found_file = search.found_file;
  if (trial == nullptr) {
    loaded.record.reset();
    loaded.errors = 1;
  }
  return loaded;
}

// A name: its preloaded copy first when it has no directory part, then,
// unless only preloaded modules were asked for, the descriptor it names or
// the module file.
OpenResult open_named(const char *filename, const char *ext, qx_dladvise *advise) noexcept {
  const SavedError saved;
  const unsigned long shutdowns = state.shutdowns;
  WorkingNames names;
  if (!make_working_names(filename, ext, names))
    return {nullptr, 1};
  const CheckedModuleName checked(interface_request(advise), names.module_name.get());
  LoadResult loaded;
  if (!names.has_dir())
    loaded = open_preloaded(names, advise);
  if (loaded.handle == nullptr && loaded.errors == 0 && !preload_only(advise))
    loaded =
        names.names_descriptor() ? open_descriptor(names, advise) : open_module_file(names, advise);
  if (loaded.handle == nullptr) {
    // Shut down under the open (by a module's own code): whatever the steps
    // after it reported, that is why nothing opened.
    if (state.shutdowns == shutdowns)
      return {nullptr, loaded.errors, loaded.found_file};
    if (!error_is(QX_ERROR_SHUTDOWN))
      set_error_with_detail(QX_ERROR_SHUTDOWN, "the library was shut down while the module opened");
    return {nullptr, loaded.errors > 0 ? loaded.errors : 1};
  }
  qx_dlhandle *handle = register_handle(std::move(loaded), std::move(names.module_name));
  saved.restore();
  return {handle, 0};
}

} // namespace

int find_handle(char *filename, ModuleSearch &search, qx_dladvise *advise) noexcept {
  if (!readable_module_candidate(filename))
    return 0;
  search.trial =
      trial_open_file(search.trial, filename, advise, FileKnown::found, &search.found_file);
  return 1;
}

OpenResult try_dlopen(const char *filename, const char *ext, qx_dladvise *advise) noexcept {
  if (filename == nullptr)
    return open_program(advise);
  // The shortcut hands out the handle without a trial, so it is not taken
  // when the handle must be checked for an interface first.
  if (ext == nullptr && !preload_only(advise) && interface_request(advise) == nullptr)
    if (OpenResult again = open_again(filename, advise); again.handle != nullptr || again.errors)
      return again;
  return open_named(filename, ext, advise);
}

} // namespace vemi

extern "C" {

namespace vemi {
namespace {

qx_dlhandle *open_steps(const char *filename, qx_dladvise *advise,
                        const vemi::SavedError &entry) noexcept {
  if (advise != nullptr && advise->is_symglobal && advise->is_symlocal) {
    vemi::set_error(QX_ERROR_CONFLICTING_FLAGS);
    return nullptr;
  }
  if (filename != nullptr && *filename == '\0') {
    vemi::set_error(QX_ERROR_FILE_NOT_FOUND);
    return nullptr;
  }

  if (advise == nullptr || filename == nullptr || !advise->try_ext ||
      vemi::ends_in_known_extension(filename))
    return vemi::try_dlopen(filename, nullptr, advise).handle;

  // A descriptor first, then the module file. A candidate that was found but
  // did not open ends the trial with its own error.
  for (const char *ext : {QX_DESCRIPTOR_EXT, QX_MODULE_EXT}) {
    const vemi::OpenResult opened = vemi::try_dlopen(filename, ext, advise);
    if (opened.handle != nullptr)
      return opened.handle;
    if (opened.errors > 0 && (opened.found_file || !vemi::error_is(QX_ERROR_FILE_NOT_FOUND)))
      return nullptr;
    entry.restore();
  }
  vemi::set_error(QX_ERROR_FILE_NOT_FOUND);
  return nullptr;
}

qx_dlhandle *open_advised(const char *filename, qx_dladvise *advise) noexcept {
  const vemi::SavedError entry;
  vemi::ExplainedOpen explained(entry.detail());
  qx_dlhandle *handle = open_steps(filename, advise, entry);
  explained.end(handle);
  return handle;
}

} // namespace
} // namespace vemi

qx_dlhandle *qx_dlopenadvise(const char *filename, qx_dladvise *advise) {
  vemi::ApiLock lock;
  if (vemi::refuse_outside_lifetime())
    return nullptr;
  vemi::observe_open_begin(filename);
  qx_dlhandle *handle = vemi::open_advised(filename, advise);
  vemi::observe_open_end(filename, handle);
  return handle;
}

qx_dlhandle *qx_dlopen(const char *filename) { return qx_dlopenadvise(filename, nullptr); }

qx_dlhandle *qx_dlopenext(const char *filename) {
  vemi::ApiLock lock;
  qx_dladvise *advise = nullptr;
  if (qx_dladvise_init(&advise) != 0)
    return nullptr;
  advise->try_ext = 1;
  qx_dlhandle *handle = qx_dlopenadvise(filename, advise);
  qx_dladvise_destroy(&advise);
  return handle;
}

} // extern "C"
