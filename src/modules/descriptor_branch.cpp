// Opening the module that a descriptor file describes, after the modules it
// depends on.
#include <sys/stat.h>

#include <cctype>
#include <cstdio>
#include <cstring>

#include "foundation/assert.hpp"
#include "foundation/error.hpp"
#include "foundation/memory.hpp"
#include "loaders/loaders.hpp"
#include "location/descriptor_reader.hpp"
#include "location/dir_search.hpp"
#include "location/path_list.hpp"
#include "modules/handle.hpp"
#include "modules/observer.hpp"
#include "modules/open_driver.hpp"
#include "state.hpp"

using vemi::state;

namespace vemi {

namespace {

// The values a descriptor holds, freed together on every way out.
struct DescriptorValues {
  owned_str dlname, old_library, libdir, dependency_libs;
  int installed = 1;
};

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

bool is_space(char c) noexcept { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// Calls `visit` with each white-space separated token of `list`, made a C
// string for the time of the call.
template <class Visit> bool for_each_token(char *list, Visit visit) noexcept {
  char *p = list;
  while (*p != '\0') {
    while (*p != '\0' && is_space(*p))
      ++p;
    if (*p == '\0')
      break;
    char *end = p;
    while (*end != '\0' && !is_space(*end))
      ++end;
    char saved = *end;
    *end = '\0';
    bool go_on = visit(p);
    *end = saved;
    if (!go_on)
      return false;
    p = end;
  }
  return true;
}

bool is_dir_token(const char *token) noexcept {
  return token[0] == '-' && (token[1] == 'L' || token[1] == 'R');
}

// Puts the user search path kept before the dependency opens back in place.
void restore_search_path(char *kept, bool had_path) noexcept {
  if (!had_path)
    return;
  replace_user_search_path(kept);
}

int open_dep_handles(qx_dlhandle *handle, char *dependency_libs) noexcept {
  const bool had_path = state.user_search_path != nullptr;
  char *kept = nullptr;
  if (had_path) {
    kept = qx__strdup(state.user_search_path);
    if (kept == nullptr)
      return 1;
  }

  std::size_t count = 0;
  bool ok = for_each_token(dependency_libs, [&](char *token) {
    if (!is_dir_token(token)) {
      ++count;
      return true;
    }
    return token[2] == '\0' || insert_search_dir(nullptr, token + 2) == 0;
  });
  if (!ok || count == 0) {
    restore_search_path(kept, had_path);
    return ok ? 0 : 1;
  }

  auto **names = static_cast<char **>(qx__zalloc(count * sizeof(char *)));
  std::size_t made = 0;
  if (names != nullptr) {
    ok = for_each_token(dependency_libs, [&](char *token) {
      if (is_dir_token(token))
        return true;
      char *name;
      if (token[0] == '-' && token[1] == 'l') {
        std::size_t size = std::strlen(token + 2) + 4;
        name = static_cast<char *>(qx__malloc(size));
        if (name != nullptr)
          std::snprintf(name, size, "lib%s", token + 2);
      } else {
        name = qx__strdup(token);
      }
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
      if (qx_dlhandle *dependency = open_dependency(names[i]))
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

// Opens `dirname` '/' `dlname`, or, with a prefix, `prefix` '/' that.
int tryall_dlopen_module(qx_dlhandle **ptrial, const char *prefix, const char *dirname,
                         const char *dlname, qx_dladvise *advise) noexcept {
  VEMI_ASSERT(dirname);
  VEMI_ASSERT(dlname);
  std::size_t n = std::strlen(dirname);
  if (n > 0 && dirname[n - 1] == '/')
    --n;
  std::size_t size = n + std::strlen(dlname) + 2;
  owned_str filename(static_cast<char *>(qx__malloc(size)));
  if (!filename)
    return 1;
  std::snprintf(filename.get(), size, "%.*s/%s", static_cast<int>(n), dirname, dlname);
  if (prefix != nullptr)
    return tryall_dlopen_module(ptrial, nullptr, prefix, filename.get(), advise);
  return tryall_dlopen(ptrial, filename.get(), advise, nullptr) != 0 ? 1 : 0;
}

int find_module(qx_dlhandle **ptrial, const char *dir, const DescriptorValues &values,
                qx_dladvise *advise) noexcept {
  if (values.old_library && tryall_dlopen(ptrial, values.old_library.get(), advise,
                                          qx_dlloader_find(preopen_loader_name)) == 0)
    return 0;
  if (!values.dlname) {
    // Nothing left to try: say so, rather than fail with an older message.
    set_error(QX_ERROR_FILE_NOT_FOUND);
    return 1;
  }
  const char *dlname = values.dlname.get();
  if (values.installed && values.libdir &&
      tryall_dlopen_module(ptrial, nullptr, values.libdir.get(), dlname, advise) == 0)
    return 0;
  if (!values.installed && tryall_dlopen_module(ptrial, dir, QX_OBJDIR, dlname, advise) == 0)
    return 0;
  if (dir != nullptr && tryall_dlopen_module(ptrial, nullptr, dir, dlname, advise) == 0)
    return 0;
  return 1;
}

std::FILE *locate_descriptor(const char *attempt_name, char **pdir,
                             const char *base_name) noexcept {
  if (*pdir != nullptr)
    return std::fopen(attempt_name, "r");
  for (int i = 0; i < search_list_count; ++i) {
    const char *list = search_list(i);
    observe_search_list(SearchTarget::descriptor, i, list, base_name);
    if (list == nullptr)
      continue;
    std::FILE *file = nullptr;
    foreach_dirinpath(list, base_name, find_file_observed, pdir, &file);
    if (file != nullptr)
      return file;
  }
  return nullptr;
}

bool read_descriptor(std::FILE *file, DescriptorValues &values) noexcept {
  char *dlname = nullptr, *old_library = nullptr, *libdir = nullptr, *dependency_libs = nullptr;
  // A descriptor that cannot be parsed sets no message of its own; the open
  // must still say why it failed.
  const char *before = qx__get_last_error();
  qx__set_last_error(nullptr);
  bool failed = parse_archive_descriptor(file, &dlname, &old_library, &libdir, &dependency_libs,
                                         &values.installed) != 0;
  values.dlname.reset(dlname);
  values.old_library.reset(old_library);
  values.libdir.reset(libdir);
  values.dependency_libs.reset(dependency_libs);
  if (!failed)
    qx__set_last_error(before);
  else if (qx__get_last_error() == nullptr)
    set_error(QX_ERROR_FILE_NOT_FOUND);
  return !failed;
}

} // namespace

int open_descriptor(const char *attempt_name, char **pdir, const char *base_name,
                    qx_dladvise *advise, qx_dlhandle **phandle, qx_dlhandle **ptrial) noexcept {
  std::FILE *file = locate_descriptor(attempt_name, pdir, base_name);
  observe_descriptor(file != nullptr, *pdir, base_name);
  if (file == nullptr) {
    set_error(QX_ERROR_FILE_NOT_FOUND);
    return 1;
  }

  OpenDescriptorGuard guard;
  if (!guard.enter(file)) {
    std::fclose(file);
    set_error(QX_ERROR_DEPLIB_NOT_FOUND);
    return 1;
  }

  DescriptorValues values;
  bool read = read_descriptor(file, values);
  observe_descriptor_read(read, values.dlname.get(), values.old_library.get(), values.libdir.get(),
                          values.dependency_libs.get(), values.installed);
  std::fclose(file);

  *phandle = static_cast<qx_dlhandle *>(qx__zalloc(sizeof(qx_dlhandle)));
  if (!read || *phandle == nullptr) {
    int errors = (read ? 0 : 1) + (*phandle == nullptr ? 1 : 0);
    free_handle_record(*phandle);
    *phandle = nullptr;
    return errors;
  }

  qx_dlhandle *record = *phandle;
  record->dep_count = 0;
  if (values.dependency_libs && open_dep_handles(record, values.dependency_libs.get()) != 0) {
    free_handle_record(record);
    *phandle = nullptr;
    return 1;
  }

  *ptrial = record;
  if (find_module(ptrial, *pdir, values, advise) != 0) {
    if (record->dep_handles != nullptr)
      close_dep_handles(record);
    free_handle_record(record);
    *phandle = nullptr;
    return 1;
  }
  // The module was already open: it keeps its own dependency handles.
  if (*ptrial != record && record->dep_handles != nullptr)
    close_dep_handles(record);
  return 0;
}

} // namespace vemi
