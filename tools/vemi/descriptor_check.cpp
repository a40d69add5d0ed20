#include "descriptor_check.hpp"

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

std::optional<std::string> copy(const vemi::owned_str &text) {
  if (!text)
    return std::nullopt;
  return std::string(text.get());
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

std::string shown(std::string line) {
  if (!line.empty() && line.back() == '\n')
    line.pop_back();
  constexpr std::size_t longest = 72;
  if (line.size() > longest)
    line = line.substr(0, longest) + "...";
  return line;
}

// Reads line `number` (counted from 1) of `file` into `line`, the lines
// before it passed over in bounded memory.
Read nth_line(std::FILE *file, std::size_t number, std::string &line) {
  for (std::size_t at = 1;; ++at) {
    const Read read = next_line(file, line);
    if (read == Read::end || at == number)
      return read;
    if (read == Read::too_long && !skip_rest_of_line(file))
      return Read::end;
  }
}

// Why the library's reader stopped where it did, `message` being the
// message it left.
std::string explain_stop(const std::string &path, std::FILE *file, const vemi::DescriptorStop &stop,
                         const char *message) {
  const auto is = [message](int code) {
    return message != nullptr && std::strcmp(message, qx__error_string(code)) == 0;
  };
  const std::string where = path + ":" + std::to_string(stop.line) + ": ";
  if (stop.line != 0 && !stop.key.empty() && !is(QX_ERROR_NO_MEMORY)) {
    std::string line;
    std::rewind(file);
    switch (nth_line(file, stop.line, line)) {
    case Read::too_long:
      return where + "the line is too long to explain (more than " + longest_kept_text + ")" +
             (is(QX_ERROR_BUFFER_OVERFLOW) ? std::string("; the library's reader gave up with: ") +
                                                 qx__error_string(QX_ERROR_BUFFER_OVERFLOW)
                                           : std::string());
    case Read::line:
      return where + "the value of " + std::string(stop.key) +
             " is not written in single quotes: " + shown(line);
    case Read::end:
      break; // the file changed since it was read
    }
  }
  if (stop.line != 0 && is(QX_ERROR_BUFFER_OVERFLOW))
    return where + qx__error_string(QX_ERROR_BUFFER_OVERFLOW) +
           ": the line is longer than the library reads (1 GiB)";
  return path + ": the library's reader gave up (out of memory)";
}

// Reads `file` with the library's reader.
DescriptorContents read_open_descriptor(const std::string &path, std::FILE *file) {
  DescriptorContents contents;
  vemi::DescriptorValues values;
  vemi::DescriptorStop stop;
  qx__set_last_error(nullptr);
  contents.read = vemi::parse_archive_descriptor(file, values, &stop) == 0;
  contents.dlname = copy(values.dlname);
  contents.old_library = copy(values.old_library);
  contents.libdir = copy(values.libdir);
  contents.dependency_libs = copy(values.dependency_libs);
  contents.installed = values.installed;
  if (!contents.read)
    contents.error = explain_stop(path, file, stop, qx__get_last_error());
  return contents;
}

} // namespace

DescriptorContents read_descriptor_file(const std::string &path) {
  // Opened as the library opens descriptors: a FIFO does not block the tool,
  // and a device or directory is not read.
  vemi::FileKind kind = vemi::FileKind::missing;
  File file(vemi::open_descriptor_file(path.c_str(), &kind));
  if (!file) {
    DescriptorContents contents;
    contents.error = kind == vemi::FileKind::missing
                         ? "cannot open " + path + ": " + std::strerror(errno)
                         : "cannot open " + path + ": it is " + vemi::describe_file_kind(kind) +
                               ", not a regular file";
    return contents;
  }
  return read_open_descriptor(path, file.get());
}

std::string diagnose_descriptor(const std::string &path) {
  DescriptorContents contents = read_descriptor_file(path);
  if (contents.read)
    return path + ": the library's reader gave up (out of memory)";
  return contents.error;
}

DependencyList split_dependencies(const std::string &dependency_libs) {
  DependencyList list;
  std::string text = dependency_libs;
  vemi::for_each_dependency(text.data(), [&list](const vemi::DependencyToken &token) {
    if (token.kind == vemi::DependencyToken::Kind::module)
      list.names.push_back(std::string(token.prefix) + token.value);
    else if (*token.value != '\0')
      list.search_dirs.push_back(token.value);
    return true;
  });
  return list;
}

} // namespace vemi_tool
