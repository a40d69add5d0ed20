#include "cli.hpp"

#include <cstdio>
#include <cstring>

#include "modules/handle_record.hpp"

namespace vemi_tool {

namespace {

void usage_error(const Command &command, const std::string &message) {
  std::fprintf(stderr, "vemi %s: %s; try 'vemi %s --help'\n", command.name, message.c_str(),
               command.name);
}

} // namespace

int parse_options(const Command &command, int argc, char **argv, Options &options) {
  const unsigned takes = command.options;
  bool options_done = false;
  for (int i = 0; i < argc; ++i) {
    const std::string arg = argv[i];
    if (options_done || arg.size() < 2 || arg[0] != '-') {
      options.operands.push_back(arg);
      continue;
    }
    if (arg == "--") {
      options_done = true;
    } else if (arg == "--help" || arg == "-h") {
      print_command_help(command);
      return exit_ok;
    } else if ((takes & takes_search_dirs) && arg.compare(0, 2, "-L") == 0) {
      std::string dir = arg.substr(2);
      if (dir.empty()) {
        if (i + 1 >= argc) {
          usage_error(command, "-L needs a directory");
          return exit_usage;
        }
        dir = argv[++i];
      }
      if (dir.empty()) {
        usage_error(command, "-L needs a directory");
        return exit_usage;
      }
      options.search_dirs.push_back(dir);
    } else if ((takes & takes_no_ext) && arg == "--no-ext") {
      options.no_ext = true;
    } else if ((takes & takes_advice) && arg == "--global") {
      options.global = true;
    } else if ((takes & takes_advice) && arg == "--local") {
      options.local = true;
    } else if ((takes & takes_advice) && arg == "--resident") {
      options.resident = true;
    } else if ((takes & takes_advice) && arg == "--preload-only") {
      options.preload_only = true;
    } else if ((takes & takes_json) && arg == "--json") {
      options.json = true;
    } else if ((takes & takes_dot) && arg == "--dot") {
      options.dot = true;
    } else {
      usage_error(command, "unknown option '" + one_line(arg) + "'");
      return exit_usage;
    }
  }
  if (options.global && options.local) {
    usage_error(command, "--global and --local exclude each other");
    return exit_usage;
  }
  if (options.operands.size() < command.min_operands) {
    usage_error(command, "missing operand");
    return exit_usage;
  }
  if (command.max_operands != 0 && options.operands.size() > command.max_operands) {
    usage_error(command, "too many operands");
    return exit_usage;
  }
  return -1;
}

void print_command_help(const Command &command) {
  std::printf("Usage: vemi %s %s\n\n%s\n\n%s", command.name, command.synopsis, command.summary,
              command.help);
  const unsigned takes = command.options;
  bool any = false;
  auto option = [&](const char *names, const char *text) {
    if (!any)
      std::printf("\nOptions:\n");
    any = true;
    std::printf("  %-16s %s\n", names, text);
  };
  if (takes & takes_search_dirs)
    option("-L DIR", "add DIR to the user search path (repeatable, in order)");
  if (takes & takes_no_ext)
    option("--no-ext",
           "open the name as given, without trying " QX_DESCRIPTOR_EXT " and " QX_MODULE_EXT);
  if (takes & takes_advice) {
    option("--global", "make the module's symbols globally visible");
    option("--local", "make the module's symbols locally visible");
    option("--resident", "make the module resident");
    option("--preload-only", "accept only modules of a preloaded table");
  }
  if (takes & takes_json)
    option("--json", "print the result as JSON");
  if (takes & takes_dot)
    option("--dot", "print the tree as a Graphviz graph");
  option("-h, --help", "print this help");
  std::printf("\nExit status: 0 on success, 1 when something did not open or resolve or the\n"
              "output could not be written, 2 on a usage error.\n");
}

std::string one_line(std::string_view text) {
  std::string line(text);
  for (char &c : line)
    if (c == '\n' || c == '\r' || c == '\t')
      c = ' ';
  return line;
}

void report_error(const Command &command, std::string_view what, std::string_view message) {
  std::string line = "vemi " + std::string(command.name) + ": ";
  if (!what.empty())
    line += one_line(what) + ": ";
  line += one_line(message);
  std::fprintf(stderr, "%s\n", line.c_str());
}

std::string shown_name(const std::string &name) { return name.empty() ? "''" : name; }

void report_open_failure(const Command &command, const std::string &name, const std::string &error,
                         const std::string &reason) {
  report_error(command, shown_name(name), reason.empty() ? error : error + " (" + reason + ")");
}

std::string take_error(const char *fallback) {
  const char *message = qx_dlerror();
  return message != nullptr ? message : fallback;
}

Session::Session(const Command &command, const Options &options) {
  if (qx_dlinit() != 0) {
    report_error(command, "cannot start the library", take_error());
    return;
  }
  initialised_ = true;
  for (const std::string &dir : options.search_dirs) {
    if (qx_dladdsearchdir(dir.c_str()) != 0) {
      report_error(command, "cannot add " + dir + " to the search path", take_error());
      return;
    }
  }
  ok_ = true;
}

Session::~Session() {
  if (initialised_)
    qx_dlexit();
  std::fflush(stdout);
}

qx_dlhandle *open_name(const std::string &name, const Options &options) {
  qx_dladvise *advise = nullptr;
  if (qx_dladvise_init(&advise) != 0)
    return nullptr;
  if (!options.no_ext)
    qx_dladvise_ext(&advise);
  if (options.global)
    qx_dladvise_global(&advise);
  if (options.local)
    qx_dladvise_local(&advise);
  if (options.resident)
    qx_dladvise_resident(&advise);
  if (options.preload_only)
    qx_dladvise_preload(&advise);
  qx_dlhandle *handle = qx_dlopenadvise(name.c_str(), advise);
  qx_dladvise_destroy(&advise);
  return handle;
}

std::string flag_words(const qx_dlinfo &info) {
  std::string words;
  auto add = [&](bool set, const char *word) {
    if (!set)
      return;
    if (!words.empty())
      words += ' ';
    words += word;
  };
  add(info.is_resident, "resident");
  add(info.is_symglobal, "symglobal");
  add(info.is_symlocal, "symlocal");
  return words.empty() ? "none" : words;
}

std::vector<qx_dlhandle *> dependencies_of(qx_dlhandle *handle) {
  std::vector<qx_dlhandle *> list;
  // The handles are stored from the last dependency listed to the first.
  for (int i = handle->dep_count; i-- > 0;)
    list.push_back(handle->dep_handles[i]);
  return list;
}

} // namespace vemi_tool
