#include "descriptor_check.hpp"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "internals.hpp"

namespace vemi_tool {

namespace {

struct FileCloser {
  void operator()(std::FILE *file) const { std::fclose(file); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// Takes a string the library allocated.
std::optional<std::string> adopt(char *text) {
  if (text == nullptr)
    return std::nullopt;
  std::string copy = text;
  vemi::rt_free(text);
  return copy;
}

// The longest line kept for an explanation, newline included: a descriptor's
// lines are short, and a line that goes on for ever (a descriptor that is
// /dev/zero) must not take the tool's memory.
constexpr std::size_t longest_kept_line = std::size_t{1} << 20;
constexpr const char longest_kept_text[] = "1 MiB";

// The longest line the library's reader reads past, newline included (it
// stores none of a line it skips, and takes no value longer than 1 MiB); on a
// longer one it gives up with "internal buffer overflow".
constexpr std::size_t longest_library_line = (std::size_t{1} << 30) - 1;

enum class Read { line, end, too_long };

// The next line as fgets would deliver it, newline included when there is
// one; too_long, with the first longest_kept_line bytes, for a longer one.
Read next_line(std::FILE *file, std::string &line) {
  line.clear();
  int c;
  while ((c = std::getc(file)) != EOF) {
    line += static_cast<char>(c);
    if (c == '\n')
      break;
    if (line.size() == longest_kept_line) {
      c = std::getc(file);
      if (c == EOF)
        break;
      std::ungetc(c, file);
      return Read::too_long;
    }
  }
  return line.empty() ? Read::end : Read::line;
}

// Reads the rest of a line that is longer than longest_kept_line. False when
// it is longer than the library's reader takes; the reading then stops there.
bool skip_rest_of_line(std::FILE *file) {
  std::size_t length = longest_kept_line;
  char chunk[1 << 16];
  // As the library detects a line that goes on: fgets ends what it stores
  // with a NUL, which a NUL byte read from the file cannot fake in the last
  // byte of the buffer once that byte has been set to something else.
  while (length <= longest_library_line) {
    chunk[sizeof chunk - 1] = '\x01';
    if (std::fgets(chunk, sizeof chunk, file) == nullptr)
      return true;
    if (chunk[sizeof chunk - 1] != '\0' || chunk[sizeof chunk - 2] == '\n')
      return true; // the line ended in this chunk
    length += sizeof chunk - 1;
  }
  return false;
}

bool starts_with(const std::string &text, const char *prefix) {
  return text.compare(0, std::strlen(prefix), prefix) == 0;
}

std::string shown(std::string line) {
  if (!line.empty() && line.back() == '\n')
    line.pop_back();
  constexpr std::size_t longest = 72;
  if (line.size() > longest)
    line = line.substr(0, longest) + "...";
  return line;
}

} // namespace

DescriptorContents read_descriptor_file(const std::string &path) {
  DescriptorContents contents;
  File file(std::fopen(path.c_str(), "r"));
  if (!file) {
    contents.error = "cannot open " + path + ": " + std::strerror(errno);
    return contents;
  }
  char *dlname = nullptr, *old_library = nullptr, *libdir = nullptr, *dependency_libs = nullptr;
  int installed = 1;
  qx__set_last_error(nullptr);
  const bool failed = vemi::parse_archive_descriptor(file.get(), &dlname, &old_library, &libdir,
                                                     &dependency_libs, &installed) != 0;
  const char *message = qx__get_last_error();
  contents.dlname = adopt(dlname);
  contents.old_library = adopt(old_library);
  contents.libdir = adopt(libdir);
  contents.dependency_libs = adopt(dependency_libs);
  contents.installed = installed != 0;
  contents.read = !failed;
  if (failed)
    contents.error = diagnose_descriptor(path, message);
  return contents;
}

std::string diagnose_descriptor(const std::string &path, const char *library_message) {
  File file(std::fopen(path.c_str(), "r"));
  if (!file)
    return "cannot open " + path + ": " + std::strerror(errno);

  static constexpr const char *value_keys[] = {
      "dlname=", "old_library=", "libdir=", "dependency_libs="};
  bool dlname_set = false;
  // The one message of the reader's own that the pending one can be: the
  // last error before the read may still be pending otherwise.
  const char *overflow = qx__error_string(QX_ERROR_BUFFER_OVERFLOW);
  if (library_message == nullptr || std::strcmp(library_message, overflow) != 0)
    overflow = nullptr;
  std::string line;
  for (int number = 1;; ++number) {
    const Read read = next_line(file.get(), line);
    if (read == Read::end)
      break;
    const std::string where = path + ":" + std::to_string(number) + ": ";
    const char *key = nullptr;
    if (line[0] != '\n' && line[0] != '#') {
      for (const char *candidate : value_keys)
        if (starts_with(line, candidate)) {
          key = candidate;
          break;
        }
      if (key == nullptr && line != "installed=yes\n" && line != "installed=no\n" && !dlname_set &&
          starts_with(line, "library_names="))
        key = "library_names=";
    }
    if (read == Read::too_long) {
      // A line whose value the library takes is explained only when it is
      // kept whole; any other only has to end where the library's reader
      // still takes it.
      if (key != nullptr)
        return where + "the line is too long to explain (more than " + longest_kept_text + ")" +
               (overflow ? std::string("; the library's reader gave up with: ") + overflow
                         : std::string());
      if (!skip_rest_of_line(file.get()))
        return where + qx__error_string(QX_ERROR_BUFFER_OVERFLOW) +
               ": the line is longer than the library reads (1 GiB)";
      continue;
    }
    if (key == nullptr)
      continue;
    char *value = nullptr;
    const int failed = vemi::trim(&value, line.c_str() + std::strlen(key));
    const bool has_value = value != nullptr;
    vemi::rt_free(value);
    if (failed != 0) {
      std::string field(key, std::strlen(key) - 1);
      return path + ":" + std::to_string(number) + ": the value of " + field +
             " is not written in single quotes: " + shown(line);
    }
    if (std::strcmp(key, "dlname=") == 0 || std::strcmp(key, "library_names=") == 0)
      dlname_set = has_value;
  }
  if (overflow != nullptr)
    return path + ": the library's reader gave up: " + overflow;
  return path + ": the library's reader gave up (out of memory)";
}

DependencyList split_dependencies(const std::string &dependency_libs) {
  DependencyList list;
  std::size_t i = 0;
  const auto space = [&](std::size_t at) {
    return std::isspace(static_cast<unsigned char>(dependency_libs[at])) != 0;
  };
  while (i < dependency_libs.size()) {
    while (i < dependency_libs.size() && space(i))
      ++i;
    const std::size_t start = i;
    while (i < dependency_libs.size() && !space(i))
      ++i;
    if (start == i)
      break;
    const std::string token = dependency_libs.substr(start, i - start);
    if (starts_with(token, "-L") || starts_with(token, "-R")) {
      if (token.size() > 2)
        list.search_dirs.push_back(token.substr(2));
    } else if (starts_with(token, "-l")) {
      list.names.push_back("lib" + token.substr(2));
    } else {
      list.names.push_back(token);
    }
  }
  return list;
}

} // namespace vemi_tool
