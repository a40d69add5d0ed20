// Opening the module that a descriptor file describes, after the modules it
// depends on.
#include "modules/descriptor_branch.hpp"

#include <sys/stat.h>

#include <cctype>
#include <cstdio>
#include <cstring>

#include "foundation/error.hpp"
#include "foundation/memory.hpp"
#include "location/dependency_list.hpp"
#include "location/path_list.hpp"
#include "modules/handles.hpp"
#include "modules/observer.hpp"
#include "modules/resolve.hpp"
#include "modules/trial.hpp"
#include "state.hpp"

namespace vemi {

namespace {

// Marks a descriptor file as being opened for as long as the object lives,
// so that a chain of dependency opens that comes back to it is cut.
class OpenDescriptorGuard {
public:
  // False when the file is already being opened further up the chain, or
  // when the chain is as deep as it may go.
  bool enter(std::FILE *file) noexcept {
    if (state.descriptor_nesting >= max_descriptor_nesting)
      return false;
    struct stat info {};
    OpenDescriptor self{};
    if (fstat(fileno(file), &info) == 0) {
      self = OpenDescriptor{info.st_dev, info.st_ino};
      for (int i = 0; i < state.descriptor_nesting; ++i)
        if (state.open_descriptors[i].device == self.device &&
            state.open_descriptors[i].inode == self.inode)
          return false;
    }
    state.open_descriptors[state.descriptor_nesting++] = self;
    entered_ = true;
    return true;
  }
  ~OpenDescriptorGuard() {
    if (entered_)
      --state.descriptor_nesting;
  }

private:
  bool entered_ = false;
};

// Puts the user search path kept before the dependency opens back in place.
void restore_search_path(char *kept, bool had_path) noexcept {
  if (!had_path)
    return;
  replace_user_search_path(kept);
}

int open_dep_handles(qx_dlhandle *handle, char *dependency_libs,
                     const qx_dladvise *advise) noexcept {
  const bool had_path = state.user_search_path != nullptr;
  char *kept = nullptr;
  if (had_path) {
    kept = qx__strdup(state.user_search_path);
    if (kept == nullptr)
      return 1;
  }

  std::size_t count = 0;
  using Kind = DependencyToken::Kind;
  bool ok = for_each_dependency(dependency_libs, [&](const DependencyToken &token) {
    if (token.kind == Kind::module) {
      ++count;
      return true;
    }
    return *token.value == '\0' || insert_search_dir(nullptr, token.value) == 0;
  });
  if (!ok || count == 0) {
    restore_search_path(kept, had_path);
    return ok ? 0 : 1;
  }

  auto **names = static_cast<char **>(qx__zalloc(count * sizeof(char *)));
  std::size_t made = 0;
  if (names != nullptr) {
    ok = for_each_dependency(dependency_libs, [&](const DependencyToken &token) {
      if (token.kind != Kind::module)
        return true;
      char *name = dependency_module_name(token).release();
      if (name == nullptr)
        return false;
      names[made++] = name;
      return true;
    });
    if (ok) {
      handle->dep_handles = static_cast<qx_dlhandle **>(qx__malloc(count * sizeof(qx_dlhandle *)));
      ok = handle->dep_handles != nullptr;
    }
  } else {
    ok = false;
  }

  if (ok) {
    int stored = 0;
    for (std::size_t i = count; i-- > 0;)
      if (qx_dlhandle *dependency = open_dependency(names[i], advise))
        handle->dep_handles[stored++] = dependency;
    handle->dep_count = stored;
    if (stored == 0) {
      rt_free(handle->dep_handles);
      handle->dep_handles = nullptr;
    }
  }

  for (std::size_t i = 0; i < made; ++i)
    rt_free(names[i]);
  rt_free(names);
  restore_search_path(kept, had_path);
  return ok ? 0 : 1;
}

// Opens a place of the descriptor's module other than its preloaded copy.
qx_dlhandle *tryall_dlopen_module(qx_dlhandle *record, const ModulePlace &place,
                                  qx_dladvise *advise, bool *was_file) noexcept {
  owned_str filename = module_place_path(place);
  if (!filename)
    return nullptr;
  // Something that is no regular file is refused in its own words.
  if (refuse_non_regular(filename.get())) {
    *was_file = true;
    return nullptr;
  }
  return trial_open_file(record, filename.get(), advise, FileKnown::unchecked, was_file);
}

// Tries the places of the descriptor's module in turn: the handle to hand
// out, or null.
qx_dlhandle *find_module(qx_dlhandle *record, const char *dir, const DescriptorValues &values,
                         qx_dladvise *advise, const char *path, bool *was_file) noexcept {
  qx_dlhandle *opened = nullptr;
  // The refusal of the first place that is a file is the message, whatever
  // the places after it say.
  const char *refusal = nullptr;
  for_each_module_place(dir, values, [&](const ModulePlace &place) {
    const bool file_before = *was_file;
    opened = place.kind == ModulePlace::Kind::preloaded_copy
                 ? trial_open(record, place.dlname, advise, place.loader)
                 : tryall_dlopen_module(record, place, advise, was_file);
    if (opened == nullptr && *was_file && !file_before)
      refusal = qx__get_last_error();
    return opened != nullptr;
  });
  if (opened == nullptr && refusal != nullptr)
    qx__set_last_error(refusal);
  // Nothing left to try: the descriptor names no module the library can open.
  if (opened == nullptr && !values.dlname) {
    if (values.old_library)
      set_error_with_detailf(QX_ERROR_CANNOT_OPEN,
                             "%s names no module: no dlname, and its old_library %s is not "
                             "preloaded",
                             path, values.old_library.get());
    else
      set_error_with_detailf(QX_ERROR_CANNOT_OPEN,
                             "%s names no module: neither dlname nor old_library", path);
  }
  return opened;
}

} // namespace

LoadResult open_descriptor(WorkingNames &names, qx_dladvise *advise) noexcept {
  LoadResult result;
  char *dir = names.dir.release();
  std::FILE *file = locate_descriptor(names.attempt.get(), &dir, names.base_name);
  names.dir.reset(dir);
  if (file == nullptr) {
    result.errors = 1;
    return result;
  }

  OpenDescriptorGuard guard;
  if (!guard.enter(file)) {
    std::fclose(file);
    set_error(QX_ERROR_DEPLIB_NOT_FOUND);
    result.errors = 1;
    return result;
  }

  DescriptorValues values;
  owned_str path = names.dir ? join_dir(names.dir.get(), names.base_name) : owned_str();
  const bool read = read_descriptor(file, values, path ? path.get() : names.attempt.get());
  std::fclose(file);

  result.record = new_handle_record();
  qx_dlhandle *record = result.record.get();
  if (!read || record == nullptr) {
    result.errors = (read ? 0 : 1) + (record == nullptr ? 1 : 0);
    result.record.reset();
    return result;
  }

  if (values.dependency_libs &&
      open_dep_handles(record, values.dependency_libs.get(), advise) != 0) {
    result.record.reset();
    result.errors = 1;
    return result;
  }

  result.handle = find_module(record, names.dir.get(), values, advise,
                              path ? path.get() : names.attempt.get(), &result.found_file);
  // Without a module, or when it was open already (it keeps its own
  // dependency handles), the dependencies opened for the record are closed.
  if (result.handle != record && record->dep_handles != nullptr)
    close_dep_handles(record);
  if (result.handle == nullptr) {
    result.record.reset();
    result.errors = 1;
  }
  return result;
}

qx_dlhandle *open_dependency(const char *name, const qx_dladvise *advise) noexcept {
  observe_dependency_begin(name);
  qx_dlhandle *handle;
  if (advise != nullptr && (advise->bind_now || advise->no_load)) {
    qx_dladvise *passed = nullptr;
    if (qx_dladvise_init(&passed) != 0) {
      handle = nullptr;
    } else {
      passed->try_ext = 1;
      passed->bind_now = advise->bind_now;
      passed->no_load = advise->no_load;
      handle = qx_dlopenadvise(name, passed);
      qx_dladvise_destroy(&passed);
    }
  } else {
    handle = qx_dlopenext(name);
  }
  if (anyone_subscribed()) [[unlikely]]
    notify<&OpenObserver::dependency_end>(name, static_cast<const qx_dlhandle *>(handle),
                                          handle != nullptr ? nullptr : pending_error());
  return handle;
}

} // namespace vemi
