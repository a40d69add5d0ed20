// Resolution: the working names of an attempt and the places its module may
// come from.
#include "modules/resolve.hpp"

#include <cctype>
#include <cerrno>
#include <cstring>

#include "foundation/assert.hpp"
#include "foundation/error.hpp"
#include "host/files.hpp"
#include "host/paths.hpp"
#include "loaders/registry.hpp"
#include "location/descriptor_reader.hpp"
#include "location/path_list.hpp"
#include "location/run_path.hpp"
#include "location/versioned_name.hpp"
#include "modules/observer.hpp"

namespace vemi {

namespace {

constexpr std::size_t length_of(const char *text) noexcept {
  return std::char_traits<char>::length(text);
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
owned_str make_module_name(const char *base_name, std::size_t length) noexcept {
  owned_str name(static_cast<char *>(qx__malloc(length + 1)));
  if (!name)
    return name;
  const AlnumTest is_alnum;
  for (std::size_t i = 0; i < length; ++i) {
    auto byte = static_cast<unsigned char>(base_name[i]);
    name.get()[i] = is_alnum(byte) ? static_cast<char>(byte) : '_';
  }
  name.get()[length] = '\0';
  return name;
}

owned_str make_attempt_name(const char *filename, const char *ext) noexcept {
  if (ext == nullptr)
    return owned_str(qx__strdup(filename));
  std::size_t size = std::strlen(filename) + std::strlen(ext) + 1;
  owned_str attempt(static_cast<char *>(qx__malloc(size)));
  if (attempt)
    std::snprintf(attempt.get(), size, "%s%s", filename, ext);
  return attempt;
}

[[maybe_unused]] int find_file_measured(char *filename, owned_str &dir, std::FILE *&file) noexcept;

// The worker of the descriptor search: find_file, with each candidate reported.
int find_file_observed(char *filename, owned_str &dir, std::FILE *&file) noexcept {
  if constexpr (QX_DIRSEP_CHAR == '/') {
    const bool misses = follows_search_misses();
    // A search's candidate is a directory, '/' and the base name: a
    // candidate that opened was cut at that '/', which is put back for the
    // report, so the others need not be measured.
    const int found = find_file(filename, dir, file);
    if (found == 0) [[likely]] {
      if (misses) [[unlikely]]
        observe_search_miss(SearchTarget::descriptor, filename, Finding::absent);
      return found;
    }
    if (wants<&OpenObserver::candidate>()) {
      filename[std::strlen(filename)] = '/';
      observe_candidate(SearchTarget::descriptor, filename, Finding::found);
    }
    return found;
  } else {
    return find_file_measured(filename, dir, file);
  }
}

// The same on a host whose paths have more than one separator.
[[maybe_unused]] int find_file_measured(char *filename, owned_str &dir, std::FILE *&file) noexcept {
  if (!wants<&OpenObserver::candidate>()) [[likely]]
    return find_file(filename, dir, file);
  const std::size_t length = std::strlen(filename);
  // What the cut will overwrite: on POSIX always the last '/'.
  char kept = '/';
  if constexpr (host_path_rules.windows)
    if (const char *part = file_part(filename); part != filename)
      kept = filename[directory_part_length(filename, part)];
  const int found = find_file(filename, dir, file);
  // A candidate that opened was cut at its directory part; the search ends
  // with it, so the buffer may be made whole again for the report.
  if (const std::size_t cut = std::strlen(filename); found != 0 && cut < length)
    filename[cut] = kept;
  if (found != 0)
    observe_candidate(SearchTarget::descriptor, filename, Finding::found);
  else
    observe_search_miss(SearchTarget::descriptor, filename, Finding::absent);
  return found;
}

} // namespace

// `dirname` and `name` with one separator between them (none behind a bare
// drive, "C:").
owned_str join_dir(const char *dirname, const char *name) noexcept {
  std::size_t n = std::strlen(dirname);
  if (n > 0 && is_dir_separator(dirname[n - 1]))
    --n;
  const char *separator = separator_goes_after(dirname, n) ? dir_separator_text : "";
  std::size_t size = n + std::strlen(name) + 2;
  owned_str path(static_cast<char *>(qx__malloc(size)));
  if (path)
    std::snprintf(path.get(), size, "%.*s%s%s", static_cast<int>(n), dirname, separator, name);
  return path;
}

bool WorkingNames::names_descriptor() const noexcept {
  return is_extension(extension, QX_DESCRIPTOR_EXT);
}

bool name_fits(const char *filename, const char *ext) noexcept {
  // No file has a longer name, and the host's loader may not take one.
  const std::size_t length = std::strlen(filename) + (ext != nullptr ? std::strlen(ext) : 0);
  if (length < longest_path)
    return true;
  set_error_with_detailf(QX_ERROR_FILE_NOT_FOUND,
                         "the name is %zu bytes long; no path on this host is longer than %zu",
                         length, longest_path - 1);
  return false;
}

namespace {

// The module name of the base name `base_name` (of a name in its normal form).
owned_str module_name_of_base(const char *base_name, const char *extension) noexcept {
  // A versioned file name ("libfoo.so.1.2") loses its version with its
  // extension, so that its module-local names are those of "libfoo.so".
  std::size_t stem = versioned_module_stem(base_name);
  if (stem == 0)
    stem = static_cast<std::size_t>(extension - base_name);
  return make_module_name(base_name, stem);
}

const char *extension_of(const char *base_name) noexcept {
  const char *dot = std::strrchr(base_name, '.');
  return dot != nullptr ? dot : base_name + std::strlen(base_name);
}

} // namespace

owned_str module_name_of_path(const char *path) noexcept {
  const char *slash = std::strrchr(path, '/');
  const char *base_name = slash != nullptr ? slash + 1 : path;
  return module_name_of_base(base_name, extension_of(base_name));
}

bool make_working_names(const char *filename, const char *ext, WorkingNames &names) noexcept {
  if (!name_fits(filename, ext))
    return false;
  names.attempt = make_attempt_name(filename, ext);
  if (!names.attempt)
    return false;
  if (const char *problem = host_name_problem(names.attempt.get())) [[unlikely]] {
    set_error_with_detailf(QX_ERROR_FILE_NOT_FOUND, "%s", problem);
    return false;
  }
  observe_attempt(names.attempt.get());

  names.canonical = canonicalize_path(names.attempt.get());
  if (!names.canonical)
    return false;
  const char *canonical = names.canonical.get();

  names.base_name = canonical;
  if (const char *file = file_part(canonical); file != canonical) {
    const std::size_t length = directory_part_length(canonical, file);
    names.dir.reset(static_cast<char *>(qx__malloc(length + 1)));
    if (!names.dir)
      return false;
    std::memcpy(names.dir.get(), canonical, length);
    names.dir.get()[length] = '\0';
    names.base_name = file;
  }
  if (*names.base_name == '\0') {
    set_error(QX_ERROR_FILE_NOT_FOUND);
    return false;
  }

  names.extension = extension_of(names.base_name);
  names.module_name = module_name_of_base(names.base_name, names.extension);
  return names.module_name != nullptr;
}

bool ends_in_known_extension(const char *filename) noexcept {
  const char *dot = std::strrchr(filename, '.');
  if (dot != nullptr && (is_extension(dot, QX_DESCRIPTOR_EXT) || is_extension(dot, QX_MODULE_EXT)))
    return true;
  const char *slash = last_dir_separator(filename);
  return versioned_module_stem(slash != nullptr ? slash + 1 : filename) != 0;
}

bool opens_as_given(const char *filename) noexcept {
  const char *slash = last_dir_separator(filename);
  if (slash == nullptr || slash[1] == '\0' || std::strchr(filename, QX_PATHSEP_CHAR) != nullptr)
    return false;
  if constexpr (host_path_rules.windows) {
    // Its own normal form: no run of separators but the leading pair of a
    // share.
    for (const char *p = filename + 1; *p != '\0'; ++p)
      if (is_dir_separator(*p) && is_dir_separator(p[-1]) && p != filename + 1)
        return false;
  } else {
    static constexpr char doubled[] = {QX_DIRSEP_CHAR, QX_DIRSEP_CHAR, '\0'};
    if (std::strstr(filename, doubled) != nullptr)
      return false;
  }
  const char *dot = std::strrchr(slash, '.');
  return dot == nullptr || !is_extension(dot, QX_DESCRIPTOR_EXT);
}

owned_str make_archive_name(const char *module_name) noexcept {
  const bool has_lib = std::strncmp(module_name, "lib", 3) == 0;
  const char *stem = has_lib ? module_name + 3 : module_name;
  // NOLINTNEXTLINE(bugprone-branch-clone): QX_LIBPREFIX is "" in some host profiles
  const char *prefix = has_lib ? QX_LIBPREFIX : "";
  std::size_t size = std::strlen(prefix) + std::strlen(stem) + 1 + length_of(QX_ARCHIVE_EXT) + 1;
  owned_str archive(static_cast<char *>(qx__malloc(size)));
  if (archive)
    std::snprintf(archive.get(), size, "%s%s.%s", prefix, stem, QX_ARCHIVE_EXT);
  return archive;
}

bool search_module_file(const char *base_name, search_worker_fn worker) noexcept {
  for (int i = 0; i < search_list_count; ++i) {
    const char *list = search_list(i);
    observe_search_list(SearchTarget::module_file, i, list, base_name);
    if (list != nullptr && foreach_dirinpath(list, base_name, worker) != 0)
      return true;
  }
  return false;
}

bool readable_module_candidate(const char *filename) noexcept {
  if (const int error = host_access(filename, true); error != 0) {
    if (follows_search_misses()) [[unlikely]]
      observe_search_miss(SearchTarget::module_file, filename,
                          error == ENOENT || error == ENOTDIR ? Finding::absent
                                                              : Finding::unreadable);
    return false;
  }
  if (file_kind(filename) != FileKind::regular) {
    observe_search_miss(SearchTarget::module_file, filename, Finding::not_regular);
    return false;
  }
  observe_candidate(SearchTarget::module_file, filename, Finding::found);
  return true;
}

bool refuse_non_regular(const char *filename) noexcept {
  const FileKind kind = file_kind(filename);
  if (kind == FileKind::missing || kind == FileKind::regular)
    return false;
  refuse_file_kind(filename, kind);
  return true;
}

void refuse_file_kind(const char *filename, FileKind kind) noexcept {
  set_error_with_detailf(QX_ERROR_CANNOT_OPEN, "%s is %s, not a regular file", filename,
                         describe_file_kind(kind));
}

std::FILE *locate_descriptor(const char *attempt_name, owned_str &dir,
                             const char *base_name) noexcept {
  std::FILE *file = nullptr;
  if (dir) {
    FileKind kind = FileKind::missing;
    file = open_descriptor_file(attempt_name, &kind);
    if (file == nullptr && kind != FileKind::missing) {
      observe_descriptor(false, dir.get(), base_name);
      refuse_file_kind(attempt_name, kind);
      return nullptr;
    }
  } else {
    for (int i = 0; i < search_list_count && file == nullptr; ++i) {
      const char *list = search_list(i);
      observe_search_list(SearchTarget::descriptor, i, list, base_name);
      if (list != nullptr)
        foreach_dirinpath(list, base_name, [&dir, &file](char *candidate) {
          return find_file_observed(candidate, dir, file);
        });
    }
  }
  observe_descriptor(file != nullptr, dir.get(), base_name);
  if (file == nullptr)
    set_error(QX_ERROR_FILE_NOT_FOUND);
  return file;
}

bool read_descriptor(std::FILE *file, DescriptorValues &values, const char *path) noexcept {
  const SavedError before;
  qx__set_last_error(nullptr);
  if (path == nullptr)
    path = "the descriptor";
  DescriptorStop stop;
  const bool failed = parse_archive_descriptor(file, values, &stop) != 0;
  if (!failed) {
    before.restore();
  } else if (error_is(QX_ERROR_BUFFER_OVERFLOW)) {
    if (stop.key.empty())
      set_error_with_detailf(QX_ERROR_BUFFER_OVERFLOW, "%s: line %zu: longer than 1 GiB", path,
                             stop.line);
    else
      set_error_with_detailf(QX_ERROR_BUFFER_OVERFLOW,
                             "%s: line %zu: the value of %.*s is longer than 1 MiB", path,
                             stop.line, static_cast<int>(stop.key.size()), stop.key.data());
  } else if (qx__get_last_error() == nullptr && stop.line != 0 && !stop.key.empty()) {
    // A value the reader could not take: the descriptor cannot be read.
    set_error_with_detailf(QX_ERROR_CANNOT_OPEN,
                           "%s: line %zu: the value of %.*s is not written in single quotes", path,
                           stop.line, static_cast<int>(stop.key.size()), stop.key.data());
  } else if (qx__get_last_error() == nullptr) {
    set_error(QX_ERROR_FILE_NOT_FOUND);
  }
  observe_descriptor_read(!failed, values.dlname.get(), values.old_library.get(),
                          values.libdir.get(), values.dependency_libs.get(), values.installed);
  return !failed;
}

owned_str module_place_path(const ModulePlace &place) noexcept {
  VEMI_ASSERT(place.dirname);
  VEMI_ASSERT(place.dlname);
  owned_str path = join_dir(place.dirname, place.dlname);
  if (!path || place.prefix == nullptr)
    return path;
  return join_dir(place.prefix, path.get());
}

bool for_each_module_place(const char *dir, const DescriptorValues &values,
                           FunctionRef<bool(const ModulePlace &)> take) noexcept {
  using Kind = ModulePlace::Kind;
  if (values.old_library && take({Kind::preloaded_copy, qx_dlloader_find(preopen_loader_name),
                                  nullptr, nullptr, values.old_library.get()}))
    return true;
  if (!values.dlname)
    return false;
  const char *dlname = values.dlname.get();
  if (values.installed && values.libdir) {
    // $ORIGIN in libdir stands for the descriptor's own directory. Out of
    // memory for the expansion, the place is passed over.
    owned_str expanded;
    const char *libdir = values.libdir.get();
    if (mentions_origin(libdir)) {
      expanded = expand_origin(libdir, dir);
      libdir = expanded.get();
    }
    if (libdir != nullptr && take({Kind::installed, nullptr, nullptr, libdir, dlname}))
      return true;
  }
  if (!values.installed && take({Kind::build_dir, nullptr, dir, QX_OBJDIR, dlname}))
    return true;
  return dir != nullptr && take({Kind::descriptor_dir, nullptr, nullptr, dir, dlname});
}

} // namespace vemi
