#include "modules/locate.hpp"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>

#include "foundation/error.hpp"
#include "host/files.hpp"
#include "loaders/preopen_loader.hpp"
#include "loaders/registry.hpp"
#include "modules/resolve.hpp"

namespace vemi {

namespace {

bool is_regular_file(const char *path) noexcept { return host_file_type(path) == S_IFREG; }

// The worker of the module file search: the first readable candidate, as
// the open's worker takes it, without the trial.
int take_candidate(char *filename, owned_str &found) noexcept {
  if (!readable_module_candidate(filename))
    return 0;
  found.reset(qx__strdup(filename));
  return found ? 1 : -1;
}

// The preloaded copy of `archive`, when the preloaded-symbol loader is
// registered and has it.
const qx_dlsymlist *preloaded_copy(const char *archive) noexcept {
  return qx_dlloader_find(preopen_loader_name) != nullptr ? find_preloaded_module(archive)
                                                          : nullptr;
}

// Finds and reads the descriptor the working names lead to (a search stores
// its directory in names.dir). False with the error pending.
bool read_named_descriptor(WorkingNames &names, DescriptorValues &values) noexcept {
  std::FILE *file = locate_descriptor(names.attempt.get(), names.dir, names.base_name);
  if (file == nullptr)
    return false;
  const bool read = read_descriptor(file, values);
  std::fclose(file);
  return read;
}

enum class PlaceTaken { absent, taken, no_memory };

// Takes a place of the descriptor's module into `out` when the module is
// there: a preloaded copy that the loader has, or a regular file.
PlaceTaken take_place(const ModulePlace &place, LocatedModule &out) noexcept {
  if (place.kind == ModulePlace::Kind::preloaded_copy) {
    const qx_dlsymlist *entry =
        place.loader != nullptr ? find_preloaded_module(place.dlname) : nullptr;
    if (entry == nullptr)
      return PlaceTaken::absent;
    out.preloaded_entry = entry;
    out.file.reset(qx__strdup(place.dlname));
  } else {
    owned_str path = module_place_path(place);
    if (!path)
      return PlaceTaken::no_memory;
    if (!is_regular_file(path.get()))
      return PlaceTaken::absent;
    out.file = static_cast<owned_str &&>(path);
  }
  return out.file ? PlaceTaken::taken : PlaceTaken::no_memory;
}

// The descriptor the working names lead to, and the first place of its
// module that is there. False with the error pending when there is none.
bool locate_described(WorkingNames &names, LocatedModule &out) noexcept {
  const bool searched = !names.dir;
  DescriptorValues values;
  if (!read_named_descriptor(names, values))
    return false;
  out.descriptor = searched ? join_dir(names.dir.get(), names.base_name)
                            : owned_str(qx__strdup(names.attempt.get()));
  if (!out.descriptor)
    return false;
  PlaceTaken taken = PlaceTaken::absent;
  for_each_module_place(names.dir.get(), values, [&](const ModulePlace &place) {
    taken = take_place(place, out);
    return taken != PlaceTaken::absent;
  });
  if (taken == PlaceTaken::no_memory)
    return false;
  if (taken == PlaceTaken::absent) {
    set_error_with_detailf(QX_ERROR_FILE_NOT_FOUND,
                           "%s: none of the places it names holds its module",
                           out.descriptor.get());
    return false;
  }
  out.dependency_libs = static_cast<owned_str &&>(values.dependency_libs);
  return true;
}

// One attempt: `filename` with `ext` appended; nothing, with the error
// pending, when it finds no module.
std::optional<LocatedModule> locate_named(const char *filename, const char *ext,
                                          qx_dladvise *advise) noexcept {
  WorkingNames names;
  if (!make_working_names(filename, ext, names))
    return std::nullopt;
  LocatedModule out;
  if (!names.has_dir()) {
    owned_str archive = make_archive_name(names.module_name.get());
    if (!archive)
      return std::nullopt;
    if (const qx_dlsymlist *entry = preloaded_copy(archive.get())) {
      out.preloaded_entry = entry;
      out.file = static_cast<owned_str &&>(archive);
      out.module_name = static_cast<owned_str &&>(names.module_name);
      return out;
    }
  }
  if (advise != nullptr && advise->try_preload_only) {
    set_error(QX_ERROR_FILE_NOT_FOUND);
    return std::nullopt;
  }
  if (names.names_descriptor()) {
    if (!locate_described(names, out))
      return std::nullopt;
  } else if (names.has_dir()) {
    // Whether it is there, and a regular file, the reader finds out.
    out.file = static_cast<owned_str &&>(names.attempt);
  } else if (!search_module_file(names.base_name,
                                 [&out](char *file) { return take_candidate(file, out.file); }) ||
             !out.file) {
    if (!out.file && qx__get_last_error() != qx__error_string(QX_ERROR_NO_MEMORY))
      set_error(QX_ERROR_FILE_NOT_FOUND);
    return std::nullopt;
  }
  out.module_name = static_cast<owned_str &&>(names.module_name);
  return out;
}

} // namespace

std::optional<LocatedModule> locate_module(const char *filename, qx_dladvise *advise) noexcept {
  if (advise != nullptr && advise->is_symglobal && advise->is_symlocal) {
    set_error(QX_ERROR_CONFLICTING_FLAGS);
    return std::nullopt;
  }
  if (filename == nullptr || *filename == '\0') {
    set_error(QX_ERROR_FILE_NOT_FOUND);
    return std::nullopt;
  }
  if (advise == nullptr || !advise->try_ext || ends_in_known_extension(filename))
    return locate_named(filename, nullptr, advise);
  // A descriptor first, then the module file, as the open tries them. A
  // candidate that was found but cannot be read ends the trial.
  const SavedError entry;
  for (const char *ext : {QX_DESCRIPTOR_EXT, QX_MODULE_EXT}) {
    if (std::optional<LocatedModule> found = locate_named(filename, ext, advise)) {
      entry.restore();
      return found;
    }
    if (!error_is(QX_ERROR_FILE_NOT_FOUND))
      return std::nullopt;
    entry.restore();
  }
  set_error(QX_ERROR_FILE_NOT_FOUND);
  return std::nullopt;
}

} // namespace vemi
