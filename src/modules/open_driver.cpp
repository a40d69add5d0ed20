// The open driver: every open of the library ends here. Each step resolves
// where the name would come from (modules/resolve.hpp) and loads what it found.
#include "modules/open_driver.hpp"

#include <cstring>

#include "foundation/error.hpp"
#include "foundation/memory.hpp"
#include "loaders/preopen_loader.hpp"
#include "loaders/registry.hpp"
#include "modules/advice.hpp"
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
// `as_given`: the file name is known to open as given.
qx_dlhandle *register_handle(LoadResult loaded, owned_str module_name,
                             bool as_given = false) noexcept {
  if (loaded.handle != loaded.record.get())
    return loaded.handle;
  qx_dlhandle *handle = loaded.record.release();
  handle->info.ref_count = 1;
  rt_free(handle->info.name);
  handle->info.name = module_name.release();
  handle->sized_name = handle->info.name;
  handle->name_length = handle->info.name != nullptr ? std::strlen(handle->info.name) : 0;
  handle->opens_as_given =
      handle->info.filename != nullptr && (as_given || opens_as_given(handle->info.filename));
  link_open_handle(handle);
  return handle;
}

// How an open run ends: with the handle of what its loading step made, or
// with why nothing opened.
OpenResult finish_open(LoadResult loaded, owned_str module_name, unsigned long shutdowns,
                       const SavedError &saved, bool as_given = false) noexcept {
  if (loaded.handle == nullptr) {
    // Shut down under the open (by a module's own code): whatever the steps
    // after it reported, that is why nothing opened.
    if (state.shutdowns == shutdowns)
      return {nullptr, loaded.errors, loaded.found_file};
    if (!error_is(QX_ERROR_SHUTDOWN))
      set_error_with_detail(QX_ERROR_SHUTDOWN, "the library was shut down while the module opened");
    return {nullptr, loaded.errors > 0 ? loaded.errors : 1};
  }
  qx_dlhandle *handle = register_handle(std::move(loaded), std::move(module_name), as_given);
  saved.restore();
  return {handle, 0};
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

// A module file named by path. `not_open`: no handle of that file name is
// open, as the open looked already.
LoadResult load_path(const char *path, qx_dladvise *advise, bool not_open) noexcept {
  LoadResult loaded;
  loaded.record = new_handle_record();
  if (!loaded.record) {
    loaded.errors = 1;
    return loaded;
  }
  // What is not a regular file is refused before any loader may read it (a
  // FIFO would block the open). A name the host holds already opens without
  // touching the file, so it is spared the look.
  if (!system_holds_by_name(path) && refuse_non_regular(path)) {
    loaded.handle = nullptr;
    loaded.found_file = true; // there, and refused in its own words
  } else {
    if (not_open)
      state.name_found_not_open = path;
    loaded.handle = trial_open_file(loaded.record.get(), path, advise, FileKnown::unchecked,
                                    &loaded.found_file);
  }
  if (loaded.handle == nullptr) {
    loaded.record.reset();
    loaded.errors = 1;
  }
  return loaded;
}

// A path in its normal form, which the trial takes as given: its module name
// is the one working name it needs. `not_open` as for load_path.
OpenResult open_path(const char *filename, qx_dladvise *advise, bool not_open) noexcept {
  const SavedError saved;
  const unsigned long shutdowns = state.shutdowns;
  if (!name_fits(filename, nullptr))
    return {nullptr, 1};
  observe_attempt(filename);
  owned_str module_name = module_name_of_path(filename);
  if (!module_name)
    return {nullptr, 1};
  const CheckedModuleName checked(interface_request(advise), module_name.get());
  return finish_open(load_path(filename, advise, not_open), std::move(module_name), shutdowns,
                     saved, true);
}

// A module file: the path as given, or the first readable candidate of the
// search lists; when nothing readable was found there, the loaders may know
// the name in their own way.
LoadResult open_module_file(const WorkingNames &names, qx_dladvise *advise) noexcept {
  if (names.has_dir())
    return load_path(names.attempt.get(), advise, false);
  LoadResult loaded;
  loaded.record = new_handle_record();
  if (!loaded.record) {
    loaded.errors = 1;
    return loaded;
  }
  ModuleSearch search{loaded.record.get(), false};
  if (!search_module_file(names.base_name, [&search, advise](char *file) {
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
  return finish_open(std::move(loaded), std::move(names.module_name), shutdowns, saved);
}

// A name the trial takes as given (a path in its normal form whose last '/'
// is followed by its base name), so that it needs no working names.
bool takes_as_given(const char *filename) noexcept {
  if constexpr (QX_DIRSEP_CHAR != '/')
    return false;
  const char *slash = std::strrchr(filename, '/');
  return slash != nullptr && slash[1] != '\0' && opens_as_given(filename);
}

} // namespace

int find_handle(char *filename, ModuleSearch &search, qx_dladvise *advise) noexcept {
  if (!readable_module_candidate(filename))
    return 0;
  search.trial =
      trial_open_file(search.trial, filename, advise, FileKnown::found, &search.found_file);
  return 1;
}

OpenResult try_dlopen(const char *filename, const char *ext, qx_dladvise *advise,
                      bool looked_up) noexcept {
  if (filename == nullptr)
    return open_program(advise);
  // The shortcut hands out the handle without a trial, so it is not taken
  // when the handle must be checked for an interface first.
  const bool plain =
      ext == nullptr && !preload_only(advise) && interface_request(advise) == nullptr;
  if (plain && !looked_up)
    if (OpenResult again = open_again(filename, advise); again.handle != nullptr || again.errors)
      return again;
  if (ext == nullptr && !preload_only(advise) && takes_as_given(filename))
    return open_path(filename, advise, plain);
  return open_named(filename, ext, advise);
}

} // namespace vemi

extern "C" {

namespace vemi {
namespace {

qx_dlhandle *open_steps(const char *filename, qx_dladvise *advise, const vemi::SavedError &entry,
                        bool looked_up) noexcept {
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
    return vemi::try_dlopen(filename, nullptr, advise, looked_up).handle;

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

// `looked_up`: no handle of `filename` that opens as given is open.
qx_dlhandle *open_advised(const char *filename, qx_dladvise *advise, bool looked_up) noexcept {
  const vemi::SavedError entry;
  vemi::ExplainedOpen explained(entry.detail());
  qx_dlhandle *handle = open_steps(filename, advise, entry, looked_up);
  explained.end(handle);
  return handle;
}

// A plain open of a path that is open already: its count raised, and the
// events of the shortcut told, with nothing else to do.
qx_dlhandle *open_again_plainly(const char *filename, bool &looked_up) noexcept {
  qx_dlhandle *open = vemi::find_open_handle(filename);
  looked_up = open == nullptr;
  if (open == nullptr || !open->opens_as_given)
    return nullptr;
  vemi::observe_open_begin(filename);
  vemi::observe_attempt(filename);
  ++open->info.ref_count;
  vemi::observe_already_open(filename, open);
  vemi::observe_open_end(filename, open);
  return open;
}

} // namespace
} // namespace vemi

qx_dlhandle *qx_dlopenadvise(const char *filename, qx_dladvise *advise) {
  vemi::ApiLock lock;
  if (vemi::refuse_outside_lifetime())
    return nullptr;
  bool looked_up = false;
  if (advise == nullptr && filename != nullptr)
    if (qx_dlhandle *open = vemi::open_again_plainly(filename, looked_up))
      return open;
  vemi::observe_open_begin(filename);
  qx_dlhandle *handle = vemi::open_advised(filename, advise, looked_up);
  vemi::observe_open_end(filename, handle);
  return handle;
}

qx_dlhandle *qx_dlopen(const char *filename) { return qx_dlopenadvise(filename, nullptr); }

qx_dlhandle *qx_dlopenext(const char *filename) {
  // The record qx_dladvise_init would make, on the stack.
  vemi::AdviceRecord advice{};
  advice.flags.has_tail = 1;
  advice.flags.try_ext = 1;
  return qx_dlopenadvise(filename, &advice.flags);
}

} // extern "C"
