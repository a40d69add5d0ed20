// The open driver: every open of the library ends here.
#include "modules/open_driver.hpp"

#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstring>

#include "foundation/assert.hpp"
#include "foundation/error.hpp"
#include "foundation/memory.hpp"
#include "loaders/loaders.hpp"
#include "location/dir_search.hpp"
#include "location/path_list.hpp"
#include "modules/handle.hpp"
#include "modules/lifecycle.hpp"
#include "modules/observer.hpp"
#include "state.hpp"

namespace vemi {

namespace {

constexpr std::size_t length_of(const char *text) noexcept {
  return std::char_traits<char>::length(text);
}

bool ends_in_known_extension(const char *filename) noexcept {
  const char *dot = std::strrchr(filename, '.');
  return dot != nullptr &&
         (std::strcmp(dot, QX_DESCRIPTOR_EXT) == 0 || std::strcmp(dot, QX_MODULE_EXT) == 0);
}

// True for the bytes that isalnum accepts in the current locale. With glibc
// the classification table is read directly, sparing a call per byte.
class AlnumTest {
public:
#ifdef __GLIBC__
  AlnumTest() noexcept : table_(*__ctype_b_loc()) {}
  bool operator()(unsigned char byte) const noexcept { return (table_[byte] & _ISalnum) != 0; }

private:
  const unsigned short *table_;
#else
  bool operator()(unsigned char byte) const noexcept { return std::isalnum(byte) != 0; }
#endif
};

// The module name: the base name up to its last '.', every byte that is not
// a letter or a digit made '_'.
char *make_module_name(const char *base_name, std::size_t length) noexcept {
  char *name = static_cast<char *>(qx__malloc(length + 1));
  if (name == nullptr)
    return nullptr;
  const AlnumTest is_alnum;
  for (std::size_t i = 0; i < length; ++i) {
    auto byte = static_cast<unsigned char>(base_name[i]);
    name[i] = is_alnum(byte) ? static_cast<char>(byte) : '_';
  }
  name[length] = '\0';
  return name;
}

// The name under which the preloaded-symbol loader is asked for a module.
char *make_archive_name(const char *module_name) noexcept {
  const bool has_lib = std::strncmp(module_name, "lib", 3) == 0;
  const char *stem = has_lib ? module_name + 3 : module_name;
  const char *prefix = has_lib ? QX_LIBPREFIX : "";
  std::size_t size = std::strlen(prefix) + std::strlen(stem) + 1 + length_of(QX_ARCHIVE_EXT) + 1;
  char *archive = static_cast<char *>(qx__malloc(size));
  if (archive != nullptr)
    std::snprintf(archive, size, "%s%s.%s", prefix, stem, QX_ARCHIVE_EXT);
  return archive;
}

// True when `filename` is a path with a directory part that normalises to
// itself (no ':', no run of '/', no trailing '/') and names no descriptor: a
// plain open of it goes straight to the trial with the name as given.
bool opens_as_given(const char *filename) noexcept {
  const char *slash = nullptr;
  for (const char *p = filename; *p != '\0'; ++p) {
    if (*p == QX_PATHSEP_CHAR)
      return false;
    if (*p == QX_DIRSEP_CHAR) {
      if (p[1] == QX_DIRSEP_CHAR || p[1] == '\0')
        return false;
      slash = p;
    }
  }
  if (slash == nullptr)
    return false;
  const char *dot = std::strrchr(slash, '.');
  return dot == nullptr || std::strcmp(dot, QX_DESCRIPTOR_EXT) != 0;
}

// Links a handle opened by this run, or leaves an existing one as it is.
// Which of the two it is shows in the trial variable, not in the count: a
// resident handle closed more often than opened has a count of 0 or less.
void register_handle(qx_dlhandle **phandle, qx_dlhandle *trial, owned_str &module_name) noexcept {
  if (trial != *phandle) {
    free_handle_record(*phandle);
    *phandle = trial;
    return;
  }
  qx_dlhandle *handle = *phandle;
  handle->info.ref_count = 1;
  rt_free(handle->info.name);
  handle->info.name = module_name.release();
  handle->sized_name = handle->info.name;
  handle->name_length = handle->info.name != nullptr ? std::strlen(handle->info.name) : 0;
  handle->opens_as_given =
      handle->info.filename != nullptr && opens_as_given(handle->info.filename);
  link_open_handle(handle);
}

qx_dlhandle *new_record() noexcept {
  return static_cast<qx_dlhandle *>(qx__zalloc(sizeof(qx_dlhandle)));
}

int open_program(qx_dlhandle **phandle, qx_dladvise *advise, const char *saved_error) noexcept {
  *phandle = new_record();
  if (*phandle == nullptr)
    return 1;
  (*phandle)->info.is_resident = 1;
  qx_dlhandle *trial = *phandle;
  if (tryall_dlopen(&trial, nullptr, advise, nullptr) != 0) {
    free_handle_record(*phandle);
    *phandle = nullptr;
    return 1;
  }
  owned_str no_name;
  register_handle(phandle, trial, no_name);
  qx__set_last_error(saved_error);
  return 0;
}

// Searches the base name in the lists of the standard order, skipping those
// that are not set. True when a list reported a find.
bool search_module(const char *base_name, qx_dlhandle **ptrial, qx_dladvise *advise) noexcept {
  for (int i = 0; i < search_list_count; ++i) {
    const char *list = search_list(i);
    observe_search_list(SearchTarget::module_file, i, list, base_name);
    if (list != nullptr && foreach_dirinpath(list, base_name, find_handle, ptrial, advise) != 0)
      return true;
  }
  return false;
}

} // namespace

int find_handle(char *filename, void *data1, void *data2) noexcept {
  auto **ptrial = static_cast<qx_dlhandle **>(data1);
  observe_module_candidate(filename);
  if (access(filename, R_OK) != 0)
    return 0;
  if (tryall_dlopen(ptrial, filename, static_cast<qx_dladvise *>(data2), nullptr) != 0)
    *ptrial = nullptr;
  return 1;
}

int try_dlopen(qx_dlhandle **phandle, const char *filename, const char *ext,
               qx_dladvise *advise) noexcept {
  VEMI_ASSERT_TEXT(*phandle == nullptr, "*phandle == 0");
  const char *saved_error = qx__get_last_error();

  if (filename == nullptr)
    return open_program(phandle, advise, saved_error);

  // A second open of a path that is open already: the trial would hand out
  // that handle once the working names below were built, and the run would
  // free them again unused. Hand it out at once.
  // Whether the name reaches the trial unchanged is a property of the text,
  // worked out once when the handle was linked.
  if (ext == nullptr && (advise == nullptr || !advise->try_preload_only)) {
    qx_dlhandle *open = find_open_handle(filename);
    if (open != nullptr && open->opens_as_given) {
      observe_attempt(filename);
      ++open->info.ref_count;
      observe_already_open(filename, open);
      *phandle = open;
      return 0;
    }
  }

  owned_str attempt;
  if (ext != nullptr) {
    std::size_t size = std::strlen(filename) + std::strlen(ext) + 1;
    attempt.reset(static_cast<char *>(qx__malloc(size)));
    if (attempt)
      std::snprintf(attempt.get(), size, "%s%s", filename, ext);
  } else {
    attempt.reset(qx__strdup(filename));
  }
  if (!attempt)
    return 1;
  observe_attempt(attempt.get());

  char *canonical_raw = nullptr;
  if (canonicalize_path(attempt.get(), &canonical_raw) != 0)
    return 1;
  owned_str canonical(canonical_raw);

  owned_str dir;
  const char *base_name = canonical.get();
  if (const char *slash = std::strrchr(canonical.get(), '/')) {
    auto length = static_cast<std::size_t>(slash - canonical.get());
    dir.reset(static_cast<char *>(qx__malloc(length + 1)));
    if (!dir)
      return 1;
    std::memcpy(dir.get(), canonical.get(), length);
    dir.get()[length] = '\0';
    base_name = slash + 1;
  }
  if (*base_name == '\0') {
    set_error(QX_ERROR_FILE_NOT_FOUND);
    return 1;
  }

  const char *dot = std::strrchr(base_name, '.');
  const char *extension = dot != nullptr ? dot : base_name + std::strlen(base_name);
  owned_str module_name(
      make_module_name(base_name, static_cast<std::size_t>(extension - base_name)));
  if (!module_name)
    return 1;

  qx_dlhandle *trial = nullptr;

  if (!dir) {
    if (const qx_dlvtable *preopen = qx_dlloader_find(preopen_loader_name)) {
      owned_str archive(make_archive_name(module_name.get()));
      *phandle = archive ? new_record() : nullptr;
      if (!archive || *phandle == nullptr)
        return 1;
      trial = *phandle;
      observe_preloaded_check(archive.get());
      if (tryall_dlopen(&trial, archive.get(), advise, preopen) == 0) {
        register_handle(phandle, trial, module_name);
        qx__set_last_error(saved_error);
        return 0;
      }
      free_handle_record(*phandle);
      *phandle = nullptr;
      trial = nullptr;
    }
  }

  if (advise != nullptr && advise->try_preload_only)
    return 0;

  if (std::strcmp(extension, QX_DESCRIPTOR_EXT) == 0) {
    char *dir_raw = dir.release();
    int errors = open_descriptor(attempt.get(), &dir_raw, base_name, advise, phandle, &trial);
    dir.reset(dir_raw);
    if (errors != 0)
      return errors;
  } else {
    *phandle = new_record();
    if (*phandle == nullptr)
      return 1;
    trial = *phandle;
    if (dir) {
      if (tryall_dlopen(&trial, attempt.get(), advise, nullptr) != 0)
        trial = nullptr;
    } else if (!search_module(base_name, &trial, advise)) {
      // Nothing readable in the search directories: the loaders may know the
      // name in their own way.
      if (tryall_dlopen(&trial, attempt.get(), advise, nullptr) != 0)
        trial = nullptr;
    }
    if (trial == nullptr) {
      free_handle_record(*phandle);
      *phandle = nullptr;
      return 1;
    }
  }

  register_handle(phandle, trial, module_name);
  qx__set_last_error(saved_error);
  return 0;
}

} // namespace vemi

extern "C" {

qx_dlhandle *qx_dlopenadvise(const char *filename, qx_dladvise *advise) {
  vemi::ApiLock lock;
  if (vemi::refuse_outside_lifetime())
    return nullptr;
  const char *entry_error = qx__get_last_error();
  if (advise != nullptr && advise->is_symglobal && advise->is_symlocal) {
    vemi::set_error(QX_ERROR_CONFLICTING_FLAGS);
    return nullptr;
  }

  qx_dlhandle *handle = nullptr;
  if (advise == nullptr || filename == nullptr || !advise->try_ext ||
      vemi::ends_in_known_extension(filename)) {
    if (filename != nullptr && *filename == '\0') {
      vemi::set_error(QX_ERROR_FILE_NOT_FOUND);
      return nullptr;
    }
    return vemi::try_dlopen(&handle, filename, nullptr, advise) == 0 ? handle : nullptr;
  }

  if (*filename == '\0') {
    vemi::set_error(QX_ERROR_FILE_NOT_FOUND);
    return nullptr;
  }
  // A descriptor first, then the module file. A candidate that was found but
  // did not open ends the trial with its own error.
  for (const char *ext : {QX_DESCRIPTOR_EXT, QX_MODULE_EXT}) {
    int errors = vemi::try_dlopen(&handle, filename, ext, advise);
    if (handle != nullptr)
      return handle;
    if (errors > 0 && !vemi::error_is(QX_ERROR_FILE_NOT_FOUND))
      return nullptr;
    qx__set_last_error(entry_error);
  }
  vemi::set_error(QX_ERROR_FILE_NOT_FOUND);
  return nullptr;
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
