// Path lists: directory names separated by ':', their normal form, their
// split form (argz vectors) and the user search path.
#pragma once

#include <cstddef>

#include "foundation/memory.hpp"

namespace vemi {

// The normal form of `path` (non-null, non-empty): no empty entries, no run
// of '/', no trailing '/'. Empty when out of memory.
owned_str canonicalize_path(const char *path) noexcept;
// Splits `path` at ':' into a new vector. 0, or 1 with "not enough memory"
// (ENOMEM) or "unknown error" (anything else).
int argzize_path(const char *path, char **pargz, std::size_t *pargz_len) noexcept;
// Appends (`before` null) or inserts `entry` in front of the entry holding
// `before`. Errors are mapped as by argzize_path.
int insert_argz_entry(char **pargz, std::size_t *pargz_len, char *before,
                      const char *entry) noexcept;
// Adds `dir` to the user search path, at the end or in front of the directory
// that holds `before` (a position in the current user search path). 0 or 1.
int insert_search_dir(const char *before, const char *dir) noexcept;
// Makes `path` (a heap string, or null) the user search path and frees the
// old one unless it is the same string.
void replace_user_search_path(char *path) noexcept;

} // namespace vemi
