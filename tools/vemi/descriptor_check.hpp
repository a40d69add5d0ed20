// Reading a descriptor file as the library does, and saying why it cannot be read.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace vemi_tool {

struct DescriptorContents {
  bool read = false;
  std::string error; // why not, when not read
  std::optional<std::string> dlname, old_library, libdir, dependency_libs;
  bool installed = true;
};

// The values the library's reader takes from `path`.
DescriptorContents read_descriptor_file(const std::string &path);

// Why the library's reader gives up on `path`, read again: the line whose
// value it cannot take, a line too long to explain or to read, or a plain
// "cannot open" for a file that does not open.
std::string diagnose_descriptor(const std::string &path);

// The dependency list split by the library's tokenizer.
struct DependencyList {
  std::vector<std::string> search_dirs; // from -L and -R
  std::vector<std::string> names;       // in the order listed; "-lfoo" as "libfoo"
};
DependencyList split_dependencies(const std::string &dependency_libs);

} // namespace vemi_tool
