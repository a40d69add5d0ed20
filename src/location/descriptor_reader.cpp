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

int trim_into(owned_str &dest, const char *str) noexcept {
  char *value = dest.release();
  const int failed = trim(&value, str);
  dest.reset(value);
  return failed;
}

// Reads a "library_names=" value into `dlname`: only its last word is kept.
int read_library_names(owned_str &dlname, const char *raw) noexcept {
  if (trim_into(dlname, raw) != 0)
    return 1;
  if (!dlname)
    return 0;
  const char *space = std::strrchr(dlname.get(), ' ');
  if (space == nullptr)
    return 0;
  char *last = qx__strdup(space + 1);
  if (last == nullptr)
    return 1;
  dlname.reset(last);
  return 0;
}

// The text of a key before its '='.
constexpr std::string_view name_of(std::string_view key) noexcept {
  return key.substr(0, key.size() - 1);
}

// The keys whose quoted values are taken as they are.
struct Field {
  std::string_view key;
  owned_str DescriptorValues::*value;
};
constexpr Field quoted_fields[] = {
    {"dlname=", &DescriptorValues::dlname},
    {"old_library=", &DescriptorValues::old_library},
    {"libdir=", &DescriptorValues::libdir},
    {"dependency_libs=", &DescriptorValues::dependency_libs},
};
constexpr std::string_view library_names_key = "library_names=";

// Takes what one line holds into `values`. 0, or 1 when the value of the
// line's key (stored in `key`) could not be taken.
int take_line(const char *text, DescriptorValues &values, std::string_view &key) noexcept {
  if (text[0] == '\n' || text[0] == '#')
    return 0;
  for (const Field &field : quoted_fields) {
    if (has_prefix(text, field.key)) {
      key = field.key;
      return trim_into(values.*field.value, text + field.key.size());
    }
  }
  if (std::strcmp(text, "installed=yes\n") == 0) {
    values.installed = 1;
  } else if (std::strcmp(text, "installed=no\n") == 0) {
    values.installed = 0;
  } else if (!values.dlname && has_prefix(text, library_names_key)) {
    key = library_names_key;
    return read_library_names(values.dlname, text + key.size());
  }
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

int parse_archive_descriptor(std::FILE *file, DescriptorValues &values,
                             DescriptorStop *stop) noexcept {
  std::size_t size = initial_line_size;
  owned_str line{static_cast<char *>(qx__malloc(size))};
  if (!line) {
    set_error(QX_ERROR_FILE_NOT_FOUND);
    if (stop != nullptr)
      *stop = DescriptorStop{};
    return 1;
  }

  for (std::size_t number = 1; !std::feof(file); ++number) {
    const int got = read_line(file, line, size);
    if (got == 0)
      break;
    std::string_view key;
    if (got < 0 || take_line(line.get(), values, key) != 0) {
      if (stop != nullptr)
        *stop = DescriptorStop{number, key.empty() ? key : name_of(key)};
      return 1;
    }
  }
  return 0;
}

} // namespace vemi
