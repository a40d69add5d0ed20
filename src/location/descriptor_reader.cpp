#include "location/descriptor_reader.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "foundation/error.hpp"
#include "foundation/memory.hpp"
#include "host/files.hpp"
#include "vemi.h"

namespace vemi {
namespace {

constexpr std::size_t initial_line_size = 2048;

// A line whose value is kept is read whole into a buffer that doubles up to
// this size; a longer one cannot hold a value the reader takes.
constexpr std::size_t largest_line_size = 2 * longest_value;

// A line that is skipped is read in pieces and never stored; one longer than
// this cannot be a descriptor's (a stream that never ends, as a device does).
constexpr std::size_t longest_skipped_line = std::size_t{1} << 30;

// Any byte but NUL: fgets always ends what it stored with a NUL, so a NUL in
// the last byte of the buffer means that fgets filled the buffer completely.
// A NUL byte read from the file cannot fake that, while it could fake a NUL
// marker placed in the byte before.
constexpr char untouched = '\x01';

constexpr std::string_view dlname_key = "dlname=";
constexpr std::string_view old_library_key = "old_library=";
constexpr std::string_view libdir_key = "libdir=";
constexpr std::string_view dependency_libs_key = "dependency_libs=";
constexpr std::string_view library_names_key = "library_names=";
constexpr std::string_view installed_key = "installed=";

bool has_prefix(const char *line, std::string_view prefix) noexcept {
  return std::strncmp(line, prefix.data(), prefix.size()) == 0;
}

// True when the last fgets into a buffer of `size` bytes (its last byte set to
// `untouched` beforehand) stopped at the end of the buffer inside a line.
bool line_goes_on(const char *buffer, std::size_t size) noexcept {
  return buffer[size - 1] == '\0' && buffer[size - 2] != '\n';
}

// True when a line that begins with `start` (the first part read, at least as
// long as the longest key unless the line is shorter) is one the reader takes
// something from, so that it has to be read whole.
bool is_kept(const char *start, bool dlname_set) noexcept {
  if (start[0] == '\n' || start[0] == '#')
    return false;
  return has_prefix(start, dlname_key) || has_prefix(start, old_library_key) ||
         has_prefix(start, libdir_key) || has_prefix(start, dependency_libs_key) ||
         has_prefix(start, installed_key) || (!dlname_set && has_prefix(start, library_names_key));
}

// A line read whole or skipped, the end of the file, or a line that could
// not be read: one the reader would have taken something from (its start is
// then in the buffer) or one it was skipping.
enum class Line { end, kept, skipped, failed_kept, failed };

// Reads the rest of a line that goes on past `buffer` (of `size` bytes) in
// pieces of the buffer's size, keeping none of it.
bool skip_rest_of_line(std::FILE *file, char *buffer, std::size_t size) noexcept {
  std::size_t length = size - 1;
  while (line_goes_on(buffer, size) && !std::feof(file)) {
    if (length > longest_skipped_line) {
      set_error(QX_ERROR_BUFFER_OVERFLOW);
      return false;
    }
    buffer[size - 1] = untouched;
    if (std::fgets(buffer, static_cast<int>(size), file) == nullptr)
      break;
    length += size - 1;
  }
  return true;
}

// Reads the next line. A line the reader takes something from is read whole
// into `line` (of `size` bytes), the buffer growing as long as the line does
// not fit; any other is read past without being stored. failed when the
// buffer could not grow or the line is too long (the buffer is then still
// `line`'s own).
Line read_line(std::FILE *file, owned_str &line, std::size_t &size, bool dlname_set) noexcept {
  char *buffer = line.get();
  buffer[size - 1] = untouched;
  if (std::fgets(buffer, static_cast<int>(size), file) == nullptr)
    return Line::end;
  // An installed line is taken only when it is exactly one of two short
  // lines, so one that goes on past the buffer is skipped too.
  if (!is_kept(buffer, dlname_set) ||
      (has_prefix(buffer, installed_key) && line_goes_on(buffer, size)))
    return skip_rest_of_line(file, buffer, size) ? Line::skipped : Line::failed;
  while (line_goes_on(buffer, size) && !std::feof(file)) {
    if (2 * size > largest_line_size) {
      set_error(QX_ERROR_BUFFER_OVERFLOW);
      return Line::failed_kept;
    }
    char *grown = static_cast<char *>(qx__realloc(buffer, 2 * size));
    if (grown == nullptr)
      return Line::failed_kept;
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
  return Line::kept;
}

// Reads a "library_names=" value into `dlname`: only its last word is kept.
int read_library_names(owned_str &dlname, const char *raw) noexcept {
  if (trim(dlname, raw) != 0)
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

// The keys whose quoted values are taken as they are.
struct Field {
  std::string_view key;
  owned_str DescriptorValues::*value;
};
constexpr Field quoted_fields[] = {
    {dlname_key, &DescriptorValues::dlname},
    {old_library_key, &DescriptorValues::old_library},
    {libdir_key, &DescriptorValues::libdir},
    {dependency_libs_key, &DescriptorValues::dependency_libs},
};

// A key's name, without its '='.
constexpr std::string_view name_of(std::string_view key) noexcept {
  return std::string_view(key.data(), key.size() - 1);
}

// The key of a kept line, without its '='.
std::string_view key_of(const char *text) noexcept {
  for (std::string_view key : {dlname_key, old_library_key, libdir_key, dependency_libs_key,
                               library_names_key, installed_key})
    if (has_prefix(text, key))
      return name_of(key);
  return {};
}

// Takes what a kept line holds into `values`. 0, or 1 when the value of the
// line's key (stored in `key`, without its '=') could not be taken.
int take_line(const char *text, DescriptorValues &values, std::string_view &key) noexcept {
  for (const Field &field : quoted_fields) {
    if (has_prefix(text, field.key)) {
      key = name_of(field.key);
      return trim(values.*field.value, text + field.key.size());
    }
  }
  if (std::strcmp(text, "installed=yes\n") == 0) {
    values.installed = true;
  } else if (std::strcmp(text, "installed=no\n") == 0) {
    values.installed = false;
  } else if (!values.dlname && has_prefix(text, library_names_key)) {
    key = name_of(library_names_key);
    return read_library_names(values.dlname, text + library_names_key.size());
  }
  return 0;
}

} // namespace

std::FILE *open_descriptor_file(const char *filename, FileKind *kind) noexcept {
  *kind = FileKind::missing;
  const int fd = host_open_for_reading(filename);
  if (fd < 0) {
    // A host that cannot open a directory for reading (Windows) fails here:
    // what the name names is then asked, so that on every host a directory
    // is refused as a directory, not taken for a missing file.
    if (errno != ENOENT && errno != ENOTDIR)
      if (const FileKind there = file_kind(filename); there != FileKind::regular)
        *kind = there;
    return nullptr;
  }
  struct stat info {};
  if (fstat(fd, &info) != 0) {
    close(fd);
    return nullptr;
  }
  *kind = file_kind_of_mode(info.st_mode);
  if (*kind != FileKind::regular) {
    close(fd);
    return nullptr;
  }
  // A regular file never blocks; the flag goes so that reads behave as usual.
  host_make_blocking(fd);
  std::FILE *file = fdopen(fd, "rb");
  if (file == nullptr) {
    close(fd);
    *kind = FileKind::missing;
  }
  return file;
}

int trim(owned_str &dest, const char *str) noexcept {
  const char *closing = std::strrchr(str, '\'');
  std::size_t length = std::strlen(str);

  dest.reset();

  if (closing == nullptr || closing == str)
    return 1;
  if (length > 3 && str[0] == '\'') {
    auto position = static_cast<std::size_t>(closing - str);
    if (position - 1 > longest_value) {
      set_error(QX_ERROR_BUFFER_OVERFLOW);
      return 1;
    }
    char *value = static_cast<char *>(qx__malloc(position));
    if (value == nullptr)
      return 1;
    std::memcpy(value, str + 1, position - 1);
    value[position - 1] = '\0';
    dest.reset(value);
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
    const Line got = read_line(file, line, size, values.dlname != nullptr);
    if (got == Line::end)
      break;
    std::string_view key;
    if (got == Line::failed_kept)
      key = key_of(line.get());
    if (got == Line::failed || got == Line::failed_kept ||
        (got == Line::kept && take_line(line.get(), values, key) != 0)) {
      if (stop != nullptr)
        *stop = DescriptorStop{number, key};
      return 1;
    }
  }
  return 0;
}

} // namespace vemi
