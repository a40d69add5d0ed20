#include "location/path_list.hpp"

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "foundation/alloc_seam.hpp"
#include "foundation/assert.hpp"
#include "foundation/error.hpp"
#include "location/argz.hpp"
#include "location/path_form.hpp"
#include "state.hpp"

namespace vemi {
namespace {

int argz_failure(int error) noexcept {
  set_error(error == ENOMEM ? QX_ERROR_NO_MEMORY : QX_ERROR_UNKNOWN);
  return 1;
}

bool starts_directory(const char *path, std::size_t offset) noexcept {
  return path[offset] != '\0' && path[offset] != QX_PATHSEP_CHAR &&
         (offset == 0 || path[offset - 1] == QX_PATHSEP_CHAR);
}

// The entry of the split form of `path` that holds the directory `position`
// lies in: the one it points into, or for a ':' (or the terminator) the one in
// front of it. Empty fields give no entry, so the count of directories that
// begin at or before `position` picks the entry; with none in front, the
// first. Null for an empty vector (the caller then appends).
char *entry_for_position(const char *path, const char *position, const Argz &argz) noexcept {
  const auto offset = static_cast<std::size_t>(position - path);
  std::size_t directories = 0;
  for (std::size_t i = 0; i <= offset; ++i)
    if (starts_directory(path, i))
      ++directories;
  char *entry = argz.next(nullptr);
  for (std::size_t i = 1; i < directories && entry != nullptr; ++i)
    entry = argz.next(entry);
  return entry;
}

// True when splitting `path` drops something: a ':' at either end, or two in a row.
bool has_empty_fields(const char *path, std::size_t length) noexcept {
  if (length == 0)
    return false;
  if (path[0] == QX_PATHSEP_CHAR || path[length - 1] == QX_PATHSEP_CHAR)
    return true;
  for (std::size_t i = 1; i < length; ++i)
    if (path[i] == QX_PATHSEP_CHAR && path[i - 1] == QX_PATHSEP_CHAR)
      return true;
  return false;
}

SearchPathShape measure(const char *path) noexcept {
  const std::size_t length = std::strlen(path);
  return SearchPathShape{length, length + 1, has_empty_fields(path, length)};
}

// Appends `dir` to a user search path that splitting would leave as it is:
// the same text as splitting, appending and joining again, written in place
// into a buffer that grows by doubling, so that a long run of adds costs
// amortised constant time per add.
int append_in_place(const char *dir) noexcept {
  SearchPathShape &shape = state.user_search_path_shape;
  const std::size_t dir_len = std::strlen(dir);
  const std::size_t start = shape.length > 0 ? shape.length + 1 : 0;
  const std::size_t needed = start + dir_len + 1;
  if (needed > shape.capacity) {
    const std::size_t capacity = needed > 2 * shape.capacity ? needed : 2 * shape.capacity;
    auto *grown = static_cast<char *>(rt_realloc(state.user_search_path, capacity));
    if (grown == nullptr)
      return argz_failure(ENOMEM);
    state.user_search_path = grown;
    shape.capacity = capacity;
  }
  char *path = state.user_search_path;
  if (start > 0)
    path[shape.length] = QX_PATHSEP_CHAR;
  std::memcpy(path + start, dir, dir_len + 1);
  shape.length = needed - 1;
  shape.has_empty_fields = has_empty_fields(dir, dir_len);
  return 0;
}

bool points_into(const char *base, std::size_t length, const char *position) noexcept {
  const auto start = reinterpret_cast<std::uintptr_t>(base);
  const auto at = reinterpret_cast<std::uintptr_t>(position);
  return at >= start && at - start < length;
}

// Adds `dir` the general way: splits the user search path, inserts `dir` in
// front of the directory holding `before` (or appends it) and joins the
// vector into the new path. 0, or 1 with the path as it was.
int insert_by_splitting(const char *before, const char *dir) noexcept {
  const char *search_path = state.user_search_path;
  std::optional<Argz> argz = argzize_path(search_path);
  if (!argz)
    return 1;
  char *position = nullptr;
  if (before != nullptr) {
    const auto start = reinterpret_cast<std::uintptr_t>(search_path);
    const auto at = reinterpret_cast<std::uintptr_t>(before);
    VEMI_ASSERT_TEXT(at >= start, "before >= user_search_path");
    VEMI_ASSERT_TEXT(at <= start + state.user_search_path_shape.length,
                     "before <= user_search_path + strlen(user_search_path)");
    position = entry_for_position(search_path, before, *argz);
  }
  if (insert_argz_entry(*argz, position, dir) != 0)
    return 1;
  argz_stringify(*argz, QX_PATHSEP_CHAR);
  // Splitting dropped every empty field but those of `dir`, kept whole. `dir`
  // may lie in the string that is freed next.
  const bool dir_has_empty_fields = has_empty_fields(dir, std::strlen(dir));
  const std::size_t size = argz->size();
  replace_user_search_path(argz->release());
  state.user_search_path_shape = SearchPathShape{size - 1, size, dir_has_empty_fields};
  return 0;
}

} // namespace

owned_str canonicalize_path(const char *path) noexcept {
  VEMI_ASSERT_TEXT(path && *path, "path && *path");
  const std::size_t length = std::strlen(path);
  owned_str owner(static_cast<char *>(qx__malloc(length + 1)));
  char *canonical = owner.get();
  if (canonical == nullptr)
    return owner;
  // The common case, a path with nothing to drop, is copied whole.
  if constexpr (!host_path_rules.windows) {
    static constexpr char doubled[] = {QX_DIRSEP_CHAR, QX_DIRSEP_CHAR, '\0'};
    if (path[length - 1] != QX_DIRSEP_CHAR && std::strchr(path, QX_PATHSEP_CHAR) == nullptr &&
        std::strstr(path, doubled) == nullptr) {
      std::memcpy(canonical, path, length + 1);
      return owner;
    }
  }
  (void)normalise_path_list<host_path_rules>(path, length, canonical);
  return owner;
}

std::optional<Argz> argzize_path(const char *path) noexcept {
  VEMI_ASSERT_TEXT(path, "path");
  Argz argz;
  if (const int error = argz_create_sep(path, QX_PATHSEP_CHAR, argz); error != 0) {
    argz_failure(error);
    return std::nullopt;
  }
  return argz;
}

int insert_argz_entry(Argz &argz, char *before, const char *entry) noexcept {
  const int error = before != nullptr ? argz_insert(argz, before, entry)
                                      : argz_append(argz, entry, std::strlen(entry) + 1);
  return error == 0 ? 0 : argz_failure(error);
}

void replace_user_search_path(char *path) noexcept {
  if (state.user_search_path != path)
    rt_free(state.user_search_path);
  state.user_search_path = path;
  state.user_search_path_shape = SearchPathShape{};
}

int insert_search_dir(const char *before, const char *dir) noexcept {
  VEMI_ASSERT_TEXT(dir && *dir, "dir && *dir");
  // The normal form only proves that memory is there. A directory that
  // normalises to nothing ('/', ':') is kept as given: every search
  // normalises the list again and drops it there.
  if (!canonicalize_path(dir))
    return 1;

  const char *search_path = state.user_search_path;
  if (search_path == nullptr) {
    VEMI_ASSERT_TEXT(!before, "!before");
    char *copy = qx__strdup(dir);
    if (copy == nullptr)
      return 1;
    replace_user_search_path(copy);
    return 0;
  }

  SearchPathShape &shape = state.user_search_path_shape;
  if (shape.capacity == 0)
    shape = measure(search_path);
  // A directory that is a part of the path itself must outlive the buffer.
  if (before == nullptr && !shape.has_empty_fields &&
      !points_into(search_path, shape.capacity, dir))
    return append_in_place(dir);
  return insert_by_splitting(before, dir);
}

} // namespace vemi

using vemi::state;

extern "C" {

int qx_dladdsearchdir(const char *search_dir) {
  vemi::ApiLock lock;
  if (search_dir == nullptr || *search_dir == '\0')
    return 0;
  return vemi::insert_search_dir(nullptr, search_dir);
}

int qx_dlinsertsearchdir(const char *before, const char *search_dir) {
  vemi::ApiLock lock;
  if (before != nullptr) {
    const char *search_path = state.user_search_path;
    if (search_path == nullptr ||
        !vemi::points_into(search_path, std::strlen(search_path), before)) {
      vemi::set_error(QX_ERROR_INVALID_POSITION);
      return 1;
    }
  }
  if (search_dir == nullptr || *search_dir == '\0')
    return 0;
  return vemi::insert_search_dir(before, search_dir);
}

int qx_dlsetsearchpath(const char *search_path) {
  vemi::ApiLock lock;
  // The new path is normalised before the old one goes: the argument may
  // point into the current path (a tail of what qx_dlgetsearchpath returned).
  vemi::owned_str canonical;
  if (search_path != nullptr && *search_path != '\0') {
    canonical = vemi::canonicalize_path(search_path);
    if (!canonical) {
      vemi::replace_user_search_path(nullptr);
      return 1;
    }
  }
  vemi::replace_user_search_path(canonical.release());
  return 0;
}

const char *qx_dlgetsearchpath(void) {
  vemi::ApiLock lock;
  return state.user_search_path;
}

} // extern "C"
