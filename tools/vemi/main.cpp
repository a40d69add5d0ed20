// vemi: why a module does not load, and what loaded from where.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "commands.hpp"

#ifndef VEMI_VERSION
// Printed with %s, so a build that defines it has to supply a string literal.
#define VEMI_VERSION "unknown"
#endif

namespace vemi_tool {

namespace {

// The separator of a path list is the host profile's.
const std::string &list_details() {
  // Static because the command table keeps the pointer from c_str() for the whole run. The
  // separator is joined at run time, while the variable names are literals that the compiler
  // pastes into the text around them.
  static const std::string text =
      std::string("With PATH (a list of directories separated by '") + QX_PATHSEP_CHAR +
      "'), only those directories;\n"
      "without, the user search path, " QX_LIBRARY_PATH_VAR ", " QX_MODULE_PATH_VAR
      ",\nthe program's run path and the system path, in that order.\n"
      "With --meta, each candidate with the interfaces its metadata declares, read\n"
      "without loading it, or why it cannot be read.\n";
  return text;
}

} // namespace

// The one table behind the command lookup, the general help and the dispatch; its order is the
// order the help lists. The two numbers in a row bound the operands and follow the synopsis: 1, 1
// for a single NAME, 0, 1 for the optional PATH, and 1, 0 where the operands may go on without
// limit. Nothing ties the takes_ flags to the synopsis text, so an option added to a command has
// to be entered in both.
const std::vector<Command> &commands() {
  // Built at the first call, which also builds the text of list_details(); later calls return the
  // same rows, so pointers to them stay valid.
  static const std::vector<Command> table = {
      {"open",
       "[-L DIR]... [--no-ext] [--lazy] [--global|--local] [--resident] [--preload-only] [--json] "
       "NAME...",
       "Open each NAME as the library would and show what opened.",
       "For each name: the file that opened, the module name, the reference count, the\n"
       "flags, the loader and the dependencies; or the error, followed by the library's\n"
       "explanation of it: each candidate tried, what was found there, each loader's\n"
       "answer, and the cause. The names are opened one after another in one process,\n"
       "so a name given twice shows a reference count of 2.\n"
       "Every symbol is bound at the open, so a module with an unresolved symbol is\n"
       "refused with the symbol's name; --lazy opens as a program opening lazily does.\n"
       "A dependency that a descriptor lists but that did not open is shown as \"not\n"
       "opened\", with its error; the module itself opened, so the exit status stays 0.\n",
       takes_search_dirs | takes_no_ext | takes_lazy | takes_advice | takes_json, 1, 0, run_open},
      {"sym", "[-L DIR]... [--no-ext] [--lazy] [--json] NAME SYMBOL... | --list NAME",
       "Open NAME and look up each SYMBOL, or list its names without loading it.",
       "Prints the address of each symbol and whether the module-local name (module\n"
       "name, \"_QXX_\", symbol) or the plain name answered, or the error.\n"
       "With --list, NAME is read, not loaded: each name a lookup can find in it, one a\n"
       "line, a module-local one marked \"(module-local)\".\n",
       takes_search_dirs | takes_no_ext | takes_lazy | takes_json | takes_list, 1, 0, run_sym},
      {"inspect",
       "[-L DIR]... [--no-ext] [--global|--local] [--resident] [--preload-only] [--json] NAME",
       "Show what the library finds for NAME and the metadata it declares, loading nothing.",
       "Finds NAME as an open would, up to the point where a loader would be asked,\n"
       "and prints the facts (file, module_name, preloaded, descriptor, dependency)\n"
       "and the metadata pairs the module declares (QX_MODULE_METADATA), one a line.\n"
       "None of the module's code runs.\n",
       takes_search_dirs | takes_no_ext | takes_advice | takes_json, 1, 1, run_inspect},
      {"list", "[-L DIR]... [--meta] [--json] [PATH]",
       "List the module names the library would enumerate.", list_details().c_str(),
       takes_search_dirs | takes_json | takes_meta, 0, 1, run_list},
      {"descriptor", "[--json] FILE", "Show the values the library reads from a descriptor file.",
       "Prints dlname, old_library, libdir, dependency_libs and installed as the\n"
       "library's reader takes them, with the dependency list split as the library\n"
       "splits it; or why the file cannot be read, with the line at fault.\n",
       takes_json, 1, 1, run_descriptor},
      {"trace",
       "[-L DIR]... [--no-ext] [--lazy] [--global|--local] [--resident] [--preload-only] [--json] "
       "NAME",
       "Show every step of one open.",
       "Each attempt name, the preloaded check, each path list and candidate tried,\n"
       "each loader asked with its answer and message, the descriptor read and its\n"
       "values, each dependency opened, and the file that finally opened or the final\n"
       "error with the library's explanation of it.\n",
       takes_search_dirs | takes_no_ext | takes_lazy | takes_advice | takes_json, 1, 1, run_trace},
      {"tree", "[-L DIR]... [--no-ext] [--lazy] [--dot] NAME",
       "Show the dependency tree of a module as it was opened.",
       "Opens NAME and prints the modules its descriptor's dependencies opened, and\n"
       "theirs, each with the file it came from. A module met again is not expanded\n"
       "again. --dot prints the same as a graph for Graphviz (dot -Tsvg).\n"
       "A dependency that a descriptor lists but that did not open is shown as \"not\n"
       "opened\", with its error; the module itself opened, so the exit status stays 0.\n",
       takes_search_dirs | takes_no_ext | takes_lazy | takes_dot, 1, 1, run_tree},
  };
  return table;
}

namespace {

// Goes to standard output, so a help text that cannot be written is noticed by finish() like the
// output of any command.
void print_help() {
  std::printf("Usage: vemi COMMAND [OPTION]... [OPERAND]...\n\n"
              "Why a module does not load, and what the library loaded, from where.\n\n"
              "Commands:\n");
  // The column is 11 wide and the longest name, descriptor, has 10 letters; a name longer than 11
  // would push its summary out of line.
  for (const Command &command : commands())
    std::printf("  %-11s %s\n", command.name, command.summary);
  std::printf("\n"
              "  vemi COMMAND --help   shows the options of a command.\n"
              "  vemi --version        shows the version.\n\n"
              "Names are looked for in the user search path (-L), then in " QX_LIBRARY_PATH_VAR
              ",\n" QX_MODULE_PATH_VAR ", the program's run path and the system path.\n"
              "Without --no-ext a bare name is tried with " QX_DESCRIPTOR_EXT
              " and then " QX_MODULE_EXT ".\n\n"
              "Exit status: 0 on success, 1 when something did not open or resolve or the\n"
              "output could not be written, 2 on a usage error. Errors go to standard error,\n"
              "one line each.\n");
}

// Output that could not be written all makes a failure of a command that
// went well: "vemi --help > /dev/full" does not succeed.
int finish(int status) {
  // Cleared so that a value found afterwards comes from the flush. When an earlier write failed
  // and the flush itself succeeds, the error is known only from ferror, and the message then goes
  // out without a reason.
  errno = 0;
  // Standard output may be buffered, so a full disk can show up only at this flush; ferror adds
  // the failures of writes made before it.
  const bool lost = std::fflush(stdout) != 0 || std::ferror(stdout) != 0;
  if (!lost)
    return status;
  // Saved first, because printing the message may change errno.
  const int error = errno;
  std::fprintf(stderr, "vemi: cannot write the output%s%s\n", error != 0 ? ": " : "",
               error != 0 ? std::strerror(error) : "");
  // Only a success is turned into a failure: a usage error keeps its 2 and is not hidden by the
  // lost output.
  return status == exit_ok ? exit_failed : status;
}

// Names match exactly, with no abbreviations and with case counting. Null means there is no such
// command, and the caller words the error.
const Command *find_command(const char *name) {
  for (const Command &command : commands())
    if (std::strcmp(command.name, name) == 0)
      return &command;
  return nullptr;
}

int run(int argc, char **argv) {
  // Also covers an argument count of 0, so argv[1] is not read unless it is there.
  if (argc < 2) {
    std::fprintf(stderr, "vemi: no command given; try 'vemi --help'\n");
    return exit_usage;
  }
  const char *first = argv[1];
  // These options count only as the first argument; after a command name they are left to
  // parse_options.
  if (std::strcmp(first, "--help") == 0 || std::strcmp(first, "-h") == 0) {
    print_help();
    return exit_ok;
  }
  if (std::strcmp(first, "--version") == 0) {
    std::printf("vemi %s\n", VEMI_VERSION);
    return exit_ok;
  }
  // Tested before the table is searched, so a command named help added there could not be reached.
  if (std::strcmp(first, "help") == 0) {
    if (argc == 2) {
      print_help();
      return exit_ok;
    }
    // Prints the command's help without parsing options or running anything.
    if (const Command *command = find_command(argv[2])) {
      print_command_help(*command);
      return exit_ok;
    }
    // Errors are promised one line each, which a newline inside the argument would break, hence
    // one_line.
    std::fprintf(stderr, "vemi: unknown command '%s'; try 'vemi --help'\n",
                 one_line(argv[2]).c_str());
    return exit_usage;
  }
  const Command *command = find_command(first);
  if (command == nullptr) {
    std::fprintf(stderr, "vemi: unknown command '%s'; try 'vemi --help'\n",
                 one_line(first).c_str());
    return exit_usage;
  }
  Options options;
  // The command name takes the place of the program name: "vemi sym foo bar" passes a count of 3
  // and sym, foo, bar. A status of 0 or more ends the run here, which lets parsing finish with
  // success as well as with an error; a negative one means that the options are ready and the
  // command should run.
  if (const int status = parse_options(*command, argc - 1, argv + 1, options); status >= 0)
    return status;
  return run_command(*command, options);
}

} // namespace

// Each return of run() passes through finish(), so a new early return there still has its output
// checked. An exit() called further down would skip that check.
int main_utf8(int argc, char **argv) { return finish(run(argc, argv)); }

} // namespace vemi_tool
