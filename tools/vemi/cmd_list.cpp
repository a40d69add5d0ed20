// vemi list: the module names the library enumerates.
#include <cstdio>

#include "commands.hpp"
#include "json.hpp"

namespace vemi_tool {

int run_list(const Command &, const Options &options) {
  std::vector<std::string> names;
  const char *path = options.operands.empty() ? nullptr : options.operands[0].c_str();
  qx_dlforeachfile(
      path,
      [](const char *filename, void *data) {
        static_cast<std::vector<std::string> *>(data)->push_back(filename);
        return 0;
      },
      &names);
  // An unset list leaves "file not found" pending; that is no failure here.
  qx_dlerror();

  if (options.json) {
    std::printf("%s\n", json::string_array(names).c_str());
  } else {
    for (const std::string &name : names)
      std::printf("%s\n", name.c_str());
  }
  return exit_ok;
}

} // namespace vemi_tool
