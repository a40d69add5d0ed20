#include "location/descriptor_reader.hpp"

#include <climits>
#include <cstring>
#include <string_view>

#include "foundation/error.hpp"
#include "foundation/memory.hpp"
#include "vemi.h"

namespace vemi {
namespace {

constexpr std::size_t initial_line_size = 2048;

// fgets takes its size as an int; the buffer never grows past what it can be told.
constexpr std::size_t largest_line_size = static_cast<std::size_t>(INT_MAX) / 2;

// Any byte but NUL: fgets always ends what it stored with a NUL, so a NUL in
// the last byte of the buffer means that fgets filled the buffer completely.
// A NUL byte read from the file cannot fake that, while it could fake a NUL
// marker placed in the byte before.
constexpr char untouched = '\x01';

bool has_prefix(const char *line, std::string_view prefix) noexcept {
  return std::strncmp(line, prefix.data(), prefix.size()) == 0;
}

// True when the last fgets into a buffer of `size` bytes (its last byte set to
// `untouched` beforehand) stopped at the end of the buffer inside a line.
bool line_goes_on(const char *buffer, std::size_t size) noexcept {
  return buffer[size - 1] == '\0' && buffer[size - 2] != '\n';
}

// Reads the next line whole into `line` (of `size` bytes), growing the buffer
// as long as the line does not fit. 1 for a line, 0 at the end of the file,
// -1 when the buffer could not grow (the buffer is then still `line`'s own).
int read_line(std::FILE *file, owned_str &line, std::size_t &size) noexcept {
  char *buffer = line.get();
  buffer[size - 1] = untouched;
  if (std::fgets(buffer, static_cast<int>(size), file) == nullptr)
    return 0;
  while (line_goes_on(buffer, size) && !std::feof(file)) {
    if (size > largest_line_size) {
      set_error(QX_ERROR_BUFFER_OVERFLOW);
      return -1;
    }
    char *grown = static_cast<char *>(qx__realloc(buffer, 2 * size));
    if (grown == nullptr)
      return -1;
    (void)line.release();
    line.reset(grown);
    buffer = grown;
    buffer[2 * size - 1] = untouched;
    // Continues over the NUL that ended the part read so far.
    if (std::fgets(buffer + size - 1, static_cast<int>(size + 1), file) == nullptr) {
      buffer[size - 1] = '\0'; // fgets leaves the bytes undefined after a read error
      break;
    }
    size *= 2;
  }
  return 1;
}

// Reads a "library_names=" value into *dlname: only its last word is kept.
int read_library_names(char **dlname, const char *raw) noexcept {
  if (trim(dlname, raw) != 0)
    return 1;
  if (*dlname == nullptr)
    return 0;
  const char *space = std::strrchr(*dlname, ' ');
  if (space == nullptr)
    return 0;
  char *last = qx__strdup(space + 1);
  if (last == nullptr)
    return 1;
  rt_free(*dlname);
  *dlname = last;
  return 0;
}

} // namespace

int trim(char **dest, const char *str) noexcept {
  const char *closing = std::strrchr(str, '\'');
  std::size_t length = std::strlen(str);

  rt_free(*dest);
  *dest = nullptr;

  if (closing == nullptr || closing == str)
    return 1;
  if (length > 3 && str[0] == '\'') {
    auto position = static_cast<std::size_t>(closing - str);
    char *value = static_cast<char *>(qx__malloc(position));
    if (value == nullptr)
      return 1;
    std::memcpy(value, str + 1, position - 1);
    value[position - 1] = '\0';
    *dest = value;
  }
  return 0;
}

int parse_archive_descriptor(std::FILE *file, char **dlname, char **old_library, char **libdir,
                             char **dependency_libs, int *installed) noexcept {
  std::size_t size = initial_line_size;
  owned_str line{static_cast<char *>(qx__malloc(size))};
  if (!line) {
    set_error(QX_ERROR_FILE_NOT_FOUND);
    return 1;
  }

  constexpr std::string_view dlname_key = "dlname=";
  constexpr std::string_view old_library_key = "old_library=";
  constexpr std::string_view libdir_key = "libdir=";
  constexpr std::string_view dependency_libs_key = "dependency_libs=";
  constexpr std::string_view library_names_key = "library_names=";

  int failed = 0;
  while (failed == 0 && !std::feof(file)) {
    int got = read_line(file, line, size);
    if (got == 0)
      break;
    if (got < 0) {
      failed = 1;
      break;
    }

    const char *text = line.get();
    if (text[0] == '\n' || text[0] == '#')
      continue;

    if (has_prefix(text, dlname_key))
      failed = trim(dlname, text + dlname_key.size());
    else if (has_prefix(text, old_library_key))
      failed = trim(old_library, text + old_library_key.size());
    else if (has_prefix(text, libdir_key))
      failed = trim(libdir, text + libdir_key.size());
    else if (has_prefix(text, dependency_libs_key))
      failed = trim(dependency_libs, text + dependency_libs_key.size());
    else if (std::strcmp(text, "installed=yes\n") == 0)
      *installed = 1;
    else if (std::strcmp(text, "installed=no\n") == 0)
      *installed = 0;
    else if (*dlname == nullptr && has_prefix(text, library_names_key))
      failed = read_library_names(dlname, text + library_names_key.size());
  }
  return failed;
}

} // namespace vemi
