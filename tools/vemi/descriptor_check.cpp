#include "descriptor_check.hpp"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "foundation/alloc_seam.hpp"
#include "location/descriptor_reader.hpp"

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

// The next line as fgets would deliver it, newline included when there is one.
bool next_line(std::FILE *file, std::string &line) {
  line.clear();
  int c;
  while ((c = std::getc(file)) != EOF) {
    line += static_cast<char>(c);
    if (c == '\n')
      break;
  }
  return !line.empty();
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
  const bool failed = vemi::parse_archive_descriptor(file.get(), &dlname, &old_library, &libdir,
                                                     &dependency_libs, &installed) != 0;
  contents.dlname = adopt(dlname);
  contents.old_library = adopt(old_library);
  contents.libdir = adopt(libdir);
  contents.dependency_libs = adopt(dependency_libs);
  contents.installed = installed != 0;
  contents.read = !failed;
  if (failed)
    contents.error = diagnose_descriptor(path);
  return contents;
}

std::string diagnose_descriptor(const std::string &path) {
  File file(std::fopen(path.c_str(), "r"));
  if (!file)
    return "cannot open " + path + ": " + std::strerror(errno);

  static constexpr const char *value_keys[] = {
      "dlname=", "old_library=", "libdir=", "dependency_libs="};
  bool dlname_set = false;
  std::string line;
  for (int number = 1; next_line(file.get(), line); ++number) {
    if (line[0] == '\n' || line[0] == '#')
      continue;
    const char *key = nullptr;
    for (const char *candidate : value_keys)
      if (starts_with(line, candidate)) {
        key = candidate;
        break;
      }
    if (key == nullptr && line != "installed=yes\n" && line != "installed=no\n" && !dlname_set &&
        starts_with(line, "library_names="))
      key = "library_names=";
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
