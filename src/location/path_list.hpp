// Path lists: directory names separated by ':', their normal form, their
// split form (argz vectors) and the user search path.
#pragma once

#include <cstddef>

namespace vemi {

// Stores a newly allocated normal form of `path` (non-null, non-empty) in
// *pcanonical. 0, or 1 when out of memory (nothing stored).
int canonicalize_path(const char *path, char **pcanonical) noexcept;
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
