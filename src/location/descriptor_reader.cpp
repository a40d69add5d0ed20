#include "location/descriptor_reader.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string_view>

#include "foundation/error.hpp"
#include "foundation/memory.hpp"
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

enum class Line { end, kept, skipped, failed };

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
      return Line::failed;
    }
    char *grown = static_cast<char *>(qx__realloc(buffer, 2 * size));
    if (grown == nullptr)
      return Line::failed;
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

std::FILE *open_descriptor_file(const char *filename, FileKind *kind) noexcept {
  *kind = FileKind::missing;
  const int fd = open(filename, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0)
    return nullptr;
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
  if (const int flags = fcntl(fd, F_GETFL); flags >= 0)
    (void)fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  std::FILE *file = fdopen(fd, "r");
  if (file == nullptr) {
    close(fd);
    *kind = FileKind::missing;
  }
  return file;
}

int trim(char **dest, const char *str) noexcept {
  const char *closing = std::strrchr(str, '\'');
  std::size_t length = std::strlen(str);

  rt_free(*dest);
  *dest = nullptr;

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
    *dest = value;
  }
  return 0;
}

int parse_archive_descriptor(std::FILE *file, char **dlname, char **old_library, char **libdir,
                             char **dependency_libs, int *installed,
                             DescriptorProblem *problem) noexcept {
  std::size_t size = initial_line_size;
  owned_str line{static_cast<char *>(qx__malloc(size))};
  if (!line) {
    set_error(QX_ERROR_FILE_NOT_FOUND);
    return 1;
  }

  int failed = 0;
  long number = 0;
  // Why the line being read makes the file unreadable.
  auto why = [&](const char *key) noexcept {
    if (problem == nullptr)
      return;
    problem->line = number;
    if (error_is(QX_ERROR_NO_MEMORY))
      problem->what = nullptr;
    else if (error_is(QX_ERROR_BUFFER_OVERFLOW))
      problem->what = key != nullptr ? "a value longer than 1 MiB" : "a line longer than 1 GiB";
    else
      problem->what = "a value without its quotes";
  };
  while (failed == 0 && !std::feof(file)) {
    ++number;
    const Line got = read_line(file, line, size, *dlname != nullptr);
    if (got == Line::end)
      break;
    if (got == Line::failed) {
      failed = 1;
      why(nullptr);
      if (problem != nullptr && problem->what != nullptr && size * 2 > largest_line_size)
        problem->what = "a line longer than 2 MiB that holds a value";
      break;
    }
    if (got == Line::skipped)
      continue;

    const char *text = line.get();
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
    if (failed != 0)
      why(text);
  }
  return failed;
}

} // namespace vemi
