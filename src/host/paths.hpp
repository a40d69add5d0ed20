// The rules of file names on the host: which characters separate the parts
// of a name and the directories of a list, which roots a name may begin
// with, and when two spellings name one file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "foundation/hash.hpp"
#include "vemi.h"

namespace vemi {

// One host family's rules. POSIX: '/' between the parts of a name, ':'
// between the directories of a list. Windows: '\' and '/' alike between the
// parts, ';' between the directories, and names that may begin with a drive
// ("C:", "C:\") or with the two separators of a network share ("\\server").
struct PathRules {
  char list_separator;
  bool windows;

  constexpr bool is_dir_separator(char c) const noexcept {
    return c == '/' || (windows && c == '\\');
  }
  // True when `name` begins with a drive letter and its ':'.
  constexpr bool has_drive(const char *name) const noexcept {
    return windows && ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z')) &&
           name[1] == ':';
  }
};

inline constexpr PathRules posix_path_rules{':', false};
inline constexpr PathRules windows_path_rules{';', true};
// The rules of this build's host profile.
inline constexpr PathRules host_path_rules{QX_PATHSEP_CHAR, QX_DIRSEP_CHAR == '\\'};
static_assert(host_path_rules.windows || QX_DIRSEP_CHAR == '/', "a separator no rules describe");

// The host's own separator, as a string.
inline constexpr char dir_separator_text[] = {QX_DIRSEP_CHAR, '\0'};

// True for a character that separates the parts of a file name on the host.
constexpr bool is_dir_separator(char c) noexcept { return host_path_rules.is_dir_separator(c); }

// The last separator of `name`, or null when it has none.
inline const char *last_dir_separator(const char *name) noexcept {
  if constexpr (!host_path_rules.windows) {
    return std::strrchr(name, '/');
  } else {
    const char *last = nullptr;
    for (; *name != '\0'; ++name)
      if (is_dir_separator(*name))
        last = name;
    return last;
  }
}
inline char *last_dir_separator(char *name) noexcept {
  return const_cast<char *>(last_dir_separator(static_cast<const char *>(name)));
}

// Where the file's own name begins in `name`: behind its last separator,
// or on Windows behind a drive ("C:foo.dll" names a file in the current
// directory of drive C); `name` itself when it has no directory part.
inline const char *file_part(const char *name) noexcept {
  if (const char *separator = last_dir_separator(name))
    return separator + 1;
  if constexpr (host_path_rules.windows)
    if (host_path_rules.has_drive(name))
      return name + 2;
  return name;
}
inline char *file_part(char *name) noexcept {
  return const_cast<char *>(file_part(static_cast<const char *>(name)));
}

// The length of the directory part of `name` whose file part begins at
// `file` (from file_part, not `name` itself): up to the last separator, or
// with it when it is the root of a drive ("C:\"), which without it would name
// the drive's current directory.
inline std::size_t directory_part_length(const char *name, const char *file) noexcept {
  const auto at = static_cast<std::size_t>(file - name);
  if constexpr (host_path_rules.windows)
    if ((at == 2 || at == 3) && host_path_rules.has_drive(name))
      return at; // "C:" of "C:foo.dll", "C:\" of "C:\foo.dll"
  return at - 1;
}

// True when a separator goes between the directory `dir` (`length` bytes)
// and a name in it: not behind a separator, nor behind a bare drive ("C:"),
// whose names follow it directly.
inline bool separator_goes_after(const char *dir, std::size_t length) noexcept {
  if (length == 0)
    return true;
  if (is_dir_separator(dir[length - 1]))
    return false;
  if constexpr (host_path_rules.windows)
    if (length == 2 && host_path_rules.has_drive(dir))
      return false;
  return true;
}

// Windows compares file names without regard to case: a byte folded so.
// Only ASCII letters fold; every separator counts as '\'.
constexpr char folded_name_byte(char c) noexcept {
  if (c >= 'A' && c <= 'Z')
    return static_cast<char>(c - 'A' + 'a');
  return c == '/' ? '\\' : c;
}

#if defined(_WIN32)
inline constexpr bool host_names_ignore_case = true;
#else
inline constexpr bool host_names_ignore_case = false;
#endif

// True when `a` and `b` are one file name to the host: the same bytes, or
// on Windows the same up to the case of ASCII letters and the kind of
// separator.
inline bool same_file_name(const char *a, const char *b) noexcept {
  if constexpr (!host_names_ignore_case) {
    return std::strcmp(a, b) == 0;
  } else {
    for (;; ++a, ++b) {
      if (folded_name_byte(*a) != folded_name_byte(*b))
        return false;
      if (*a == '\0')
        return true;
    }
  }
}

// A hash of a file name that agrees with same_file_name.
inline std::uint64_t file_name_hash(const char *name) noexcept {
  if constexpr (!host_names_ignore_case) {
    return hash_text(name);
  } else {
    std::uint64_t h = 0xcbf29ce484222325ULL; // FNV-1a over the folded bytes
    for (; *name != '\0'; ++name)
      h = (h ^ static_cast<unsigned char>(folded_name_byte(*name))) * 0x100000001b3ULL;
    return h ^ (h >> 32);
  }
}

// True when the extension `text` (".dll", from its dot) is `extension`, by
// the host's rules for file names.
inline bool is_extension(const char *text, const char *extension) noexcept {
  return same_file_name(text, extension);
}

} // namespace vemi
