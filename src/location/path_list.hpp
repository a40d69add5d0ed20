// Path lists: directory names separated by ':', their normal form, their
// split form (argz vectors) and the user search path.
#pragma once

#include <cstddef>
#include <optional>

#include "foundation/memory.hpp"
#include "location/argz.hpp"

namespace vemi {

// The normal form of `path` (non-null, non-empty): no empty entries, no run
// of '/', no trailing '/'. Empty when out of memory.
owned_str canonicalize_path(const char *path) noexcept;
// `path` split at ':' into a new vector; nothing with "not enough memory"
// (ENOMEM) or "unknown error" (anything else) set.
std::optional<Argz> argzize_path(const char *path) noexcept;
// Appends (`before` null) or inserts `entry` in front of the entry of `argz`
// holding `before`. 0, or 1 with the error set as by argzize_path; the
// vector is unchanged then.
int insert_argz_entry(Argz &argz, char *before, const char *entry) noexcept;
// Adds `dir` to the user search path, at the end or in front of the directory
// that holds `before` (a position in the current user search path). 0 or 1.
int insert_search_dir(const char *before, const char *dir) noexcept;
// Makes `path` (a heap string, or null) the user search path and frees the
// old one unless it is the same string.
void replace_user_search_path(char *path) noexcept;

} // namespace vemi
