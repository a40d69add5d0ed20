// The normal form of a path list under one host family's rules, written
// into a buffer of the caller's that holds at least the list's length + 1.
#pragma once

#include <cstddef>
#include <cstring>

#include "host/paths.hpp"

namespace vemi {

namespace path_form_detail {

// POSIX: each character is kept or dropped by looking only at the raw
// character after it, so a ':' survives in front of a '/' that is itself
// dropped ("a:/" gives "a:").
inline std::size_t posix_normal_form(const char *path, char *out) noexcept {
  constexpr PathRules rules = posix_path_rules;
  std::size_t written = 0;
  for (const char *p = path; *p != '\0'; ++p) {
    const char next = p[1];
    if (*p == rules.list_separator) {
      if (written > 0 && next != '\0' && next != rules.list_separator)
        out[written++] = *p;
    } else if (*p == '/') {
      if (next != '\0' && next != rules.list_separator && next != '/')
        out[written++] = *p;
    } else {
      out[written++] = *p;
    }
  }
  out[written] = '\0';
  return written;
}

// Windows: one directory at a time. An empty one is dropped; in the others a
// run of separators ('\' and '/' alike) keeps its last character, and one at
// the end goes, except in the roots a name may begin with: the two
// separators of a network share ("\\server\share"), the root of a drive
// ("C:\", which "C:" is not: that is the drive's current directory) and the
// root of the current drive ("\").
inline std::size_t windows_normal_form(const char *path, std::size_t length, char *out) noexcept {
  constexpr PathRules rules = windows_path_rules;
  std::size_t written = 0;
  std::size_t i = 0;
  while (i < length) {
    const char *found =
        static_cast<const char *>(std::memchr(path + i, rules.list_separator, length - i));
    const std::size_t end = found != nullptr ? static_cast<std::size_t>(found - path) : length;
    const std::size_t entry_start = written;
    if (written > 0)
      out[written++] = rules.list_separator;
    const std::size_t name_start = written;
    std::size_t j = i;
    // The run of separators from j: its last character, or none.
    const auto skip_run = [&]() noexcept {
      while (j < end && rules.is_dir_separator(path[j]))
        ++j;
      return path[j - 1];
    };
    if (end - i >= 2 && rules.is_dir_separator(path[i]) && rules.is_dir_separator(path[i + 1])) {
      // Separators alone are the root of the current drive, not a share.
      j = i + 2;
      const char last = skip_run();
      if (j < end) {
        out[written++] = path[i];
        out[written++] = path[i + 1];
      } else {
        out[written++] = last;
      }
    } else {
      if (end - i >= 2 && rules.has_drive(path + i)) {
        out[written++] = path[i];
        out[written++] = path[i + 1];
        j = i + 2;
      }
      if (j < end && rules.is_dir_separator(path[j]))
        out[written++] = skip_run();
    }
    while (j < end) {
      if (rules.is_dir_separator(path[j])) {
        const char last = skip_run();
        if (j < end)
          out[written++] = last;
      } else {
        out[written++] = path[j++];
      }
    }
    if (written == name_start)
      written = entry_start;
    i = end + 1;
  }
  out[written] = '\0';
  return written;
}

} // namespace path_form_detail

// Writes the normal form of `path` (`length` bytes) under `rules` to `out`
// and returns its length. POSIX: no empty entries, no run of '/', no '/' at
// the end of a directory (a directory of '/' alone disappears). Windows: the
// same with ';' and both separators, except the roots above, which stay.
template <PathRules rules>
std::size_t normalise_path_list(const char *path, std::size_t length, char *out) noexcept {
  if constexpr (rules.windows)
    return path_form_detail::windows_normal_form(path, length, out);
  else
    return path_form_detail::posix_normal_form(path, out);
}

} // namespace vemi
