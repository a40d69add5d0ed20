// vemi descriptor: the values the library reads from a descriptor file.
#include <cstdio>

#include "commands.hpp"
#include "descriptor_check.hpp"
#include "json.hpp"

namespace vemi_tool {

namespace {

// The quotes keep a value that is present but empty ('') apart from one the file does not have.
std::string shown(const std::optional<std::string> &value) {
  return value ? "'" + *value + "'" : "(absent)";
}

// {"a", "b"} gives "a b". The result is for people to read: an item that contains a space cannot
// be told from two items.
std::string joined(const std::vector<std::string> &texts) {
  std::string out;
  for (const std::string &text : texts)
    out += (out.empty() ? "" : " ") + text;
  return out;
}

} // namespace

int run_descriptor(const Command &command, const Options &options) {
  // Needs at least one operand; check_operands ensures that only if the command's min_operands is
  // 1 or more.
  const std::string &path = options.operands[0];
  const DescriptorContents contents = read_descriptor_file(path);
  if (!contents.read) {
    // With an empty `what`, the message follows the command name directly.
    report_error(command, "", contents.error);
    // The error goes to standard error in both modes; with --json, standard output also gets an
    // object, so its reader finds "ok" whether or not the file could be read.
    if (options.json)
      std::printf("%s\n", json::Object()
                              .add("file", json::string(path))
                              .add("ok", json::boolean(false))
                              .add("error", json::string(contents.error))
                              .text()
                              .c_str());
    return exit_failed;
  }

  // An absent value is split as an empty string. contents keeps the original optional, so the
  // output below can still tell absent from empty.
  const DependencyList dependencies =
      split_dependencies(contents.dependency_libs.value_or(std::string()));
  if (options.json) {
    // The object and its text are temporaries that live until the printf call ends, so the c_str
    // pointer is valid for it. "search_dirs" and "dependencies" are the split form of
    // "dependency_libs", which is printed raw beside them.
    std::printf("%s\n", json::Object()
                            .add("file", json::string(path))
                            .add("ok", json::boolean(true))
                            .add("dlname", json::string_or_null(contents.dlname))
                            .add("old_library", json::string_or_null(contents.old_library))
                            .add("libdir", json::string_or_null(contents.libdir))
                            .add("dependency_libs", json::string_or_null(contents.dependency_libs))
                            .add("installed", json::boolean(contents.installed))
                            .add("search_dirs", json::string_array(dependencies.search_dirs))
                            .add("dependencies", json::string_array(dependencies.names))
                            .text()
                            .c_str());
    return exit_ok;
  }
  std::printf("%s\n", path.c_str());
  std::printf("  dlname:          %s\n", shown(contents.dlname).c_str());
  std::printf("  old_library:     %s\n", shown(contents.old_library).c_str());
  std::printf("  libdir:          %s\n", shown(contents.libdir).c_str());
  std::printf("  dependency_libs: %s\n", shown(contents.dependency_libs).c_str());
  std::printf("  installed:       %s\n", contents.installed ? "yes" : "no");
  // The text form leaves out an empty list, while the JSON above has both arrays in any case.
  if (!dependencies.search_dirs.empty())
    std::printf("  search dirs:     %s\n", joined(dependencies.search_dirs).c_str());
  if (!dependencies.names.empty())
    std::printf("  dependencies:    %s\n", joined(dependencies.names).c_str());
  return exit_ok;
}

} // namespace vemi_tool
