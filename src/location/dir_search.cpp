#include "location/dir_search.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "foundation/assert.hpp"
#include "foundation/error.hpp"
#include "foundation/memory.hpp"
#include "host/file_modes.hpp"
#include "host/files.hpp"
#include "host/host.hpp"
#include "host/paths.hpp"
#include "location/argz.hpp"
#include "location/descriptor_reader.hpp"
#include "location/host_paths.hpp"
#include "location/path_list.hpp"
#include "state.hpp"

namespace vemi {

namespace {

// Whether the normal form of the list `path` (`length` bytes) drops nothing
// but empty fields (it has no doubled directory separator, none in front of
// a list separator and none at its end): its directories are then its
// non-empty fields as they stand.
[[maybe_unused]] bool only_empty_fields_to_drop(const char *path, std::size_t length) noexcept {
  static constexpr char doubled[] = {QX_DIRSEP_CHAR, QX_DIRSEP_CHAR, '\0'};
  static constexpr char before_separator[] = {QX_DIRSEP_CHAR, QX_PATHSEP_CHAR, '\0'};
  return path[length - 1] != QX_DIRSEP_CHAR && std::strstr(path, doubled) == nullptr &&
         std::strstr(path, before_separator) == nullptr;
}

// Writes the candidate `dir` (`dir_len` bytes) + separator + `base_name`
// (`base_len` bytes, none for no base name) into `out`, ended by a NUL.
void write_candidate(char *out, const char *dir, std::size_t dir_len, const char *base_name,
                     std::size_t base_len) noexcept {
  std::memcpy(out, dir, dir_len);
  std::size_t length = dir_len;
  if (base_len > 0) {
    if (separator_goes_after(out, length))
      out[length++] = QX_DIRSEP_CHAR;
    std::memcpy(out + length, base_name, base_len);
    length += base_len;
  }
  out[length] = '\0';
}

// foreach_dirinpath of such a list: one block holds the private copy of the
// list and, behind it, the candidate, since no directory is longer than the
// list.
[[maybe_unused]] int walk_fields(const char *path, std::size_t length, const char *base_name,
                                 search_worker_fn func) noexcept {
  const std::size_t base_len = base_name != nullptr ? std::strlen(base_name) : 0;
  const owned_str block(static_cast<char *>(qx__malloc(2 * length + base_len + 3)));
  if (!block)
    return 0;
  char *copy = block.get();
  std::memcpy(copy, path, length + 1);
  const char *end = copy + length;
  char *out = copy + length + 1;
  for (const char *field = copy;; ++field) {
    const auto *stop = static_cast<const char *>(
        std::memchr(field, QX_PATHSEP_CHAR, static_cast<std::size_t>(end - field)));
    if (stop == nullptr)
      stop = end;
    if (auto dir_len = static_cast<std::size_t>(stop - field); dir_len > 0) {
      write_candidate(out, field, dir_len, base_name, base_len);
      if (const int result = func(out); result != 0)
        return result;
    }
    if (stop == end)
      return 0;
    field = stop;
  }
}

} // namespace

int foreach_dirinpath(const char *path, const char *base_name, search_worker_fn func) noexcept {
  if (path == nullptr || *path == '\0') {
    set_error(QX_ERROR_FILE_NOT_FOUND);
    return 0;
  }
  // The common list, walked without making its normal form (on hosts whose
  // paths have the one separator).
  if constexpr (QX_DIRSEP_CHAR == '/')
    if (const std::size_t length = std::strlen(path); only_empty_fields_to_drop(path, length))
      return walk_fields(path, length, base_name, func);

  // The list is walked in a private copy, so a worker may change the user
  // search path while it runs.
  const owned_str canonical = canonicalize_path(path);
  if (!canonical)
    return 0;
  const std::optional<Argz> argz = argzize_path(canonical.get());
  if (!argz)
    return 0;

  const std::size_t base_len = base_name != nullptr ? std::strlen(base_name) : 0;
  owned_str candidate;
  std::size_t capacity = 0;
  for (const char *dir = argz->next(nullptr); dir != nullptr; dir = argz->next(dir)) {
    const std::size_t dir_len = std::strlen(dir);
    const std::size_t needed = dir_len + base_len + 2;
    if (needed > capacity) {
      candidate.reset(); // never grows in place: nothing in it is worth copying
      candidate.reset(static_cast<char *>(qx__malloc(needed)));
      if (!candidate)
        return 0;
      capacity = needed;
    }
    write_candidate(candidate.get(), dir, dir_len, base_name, base_len);
    if (const int result = func(candidate.get()); result != 0)
      return result;
  }
  return 0;
}

int find_file(char *filename, owned_str &dir, std::FILE *&file) noexcept {
  VEMI_ASSERT_TEXT(filename && *filename, "filename && *filename");

  // Most candidates do not exist. A failed open costs the kernel a file
  // structure it then throws away; a failed existence test is cheaper. Any
  // other answer than "no such file" leaves the decision to the open.
  if (const int error = host_access(filename, false); error == ENOENT || error == ENOTDIR) {
    file = nullptr;
    return 0;
  }
  FileKind kind = FileKind::missing;
  file = open_descriptor_file(filename, &kind);
  if (file == nullptr)
    return 0;
  if (const char *part = file_part(filename); part - filename > 1)
    filename[directory_part_length(filename, part)] = '\0';
  dir.reset();
  dir.reset(qx__strdup(filename));
  return dir ? 1 : -1;
}

FileKind file_kind_of_mode(unsigned mode) noexcept {
  switch (mode & S_IFMT) {
  case S_IFREG:
    return FileKind::regular;
  case S_IFDIR:
    return FileKind::directory;
  case S_IFIFO:
    return FileKind::fifo;
  case S_IFCHR:
    return FileKind::character_device;
  case S_IFBLK:
    return FileKind::block_device;
  case host_socket_type:
    return FileKind::socket;
  default:
    return FileKind::other;
  }
}

FileKind file_kind(const char *filename) noexcept {
  const unsigned type = host_file_type(filename);
  return type != 0 ? file_kind_of_mode(type) : FileKind::missing;
}

const char *describe_file_kind(FileKind kind) noexcept {
  switch (kind) {
  case FileKind::missing:
    return "missing";
  case FileKind::regular:
    return "a regular file";
  case FileKind::directory:
    return "a directory";
  case FileKind::fifo:
    return "a FIFO";
  case FileKind::character_device:
    return "a character device";
  case FileKind::block_device:
    return "a block device";
  case FileKind::socket:
    return "a socket";
  case FileKind::other:
    break;
  }
  return "not a regular file";
}

bool is_readable_regular_file(const char *filename) noexcept {
  // The cheap test first: most candidates do not exist.
  return host_access(filename, true) == 0 && file_kind(filename) == FileKind::regular;
}

const char *search_list(int index) noexcept {
  switch (index) {
  case search_list_user:
    return state.user_search_path;
  case search_list_library_var:
    return trusted_environment(QX_LIBRARY_PATH_VAR);
  case search_list_module_var:
    return trusted_environment(QX_MODULE_PATH_VAR);
  case search_list_run_path:
    return run_path_list();
  case search_list_system:
    return system_path_list();
  default:
    VEMI_ASSERT(index >= 0 && index < search_list_count);
    return nullptr;
  }
}

} // namespace vemi
