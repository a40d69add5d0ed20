/*
 * Turns a command's arguments into an Options record, runs the command inside a library session,
 * and writes its help and errors. One option table drives all of the parsing and the option list
 * in the help: parse_options hands getopt the entries the command takes, maps each returned code
 * back to its entry, and lets that entry's function fill in Options. run_command then starts the
 * library, adds the search directories and calls the command, which can use open_name or
 * make_advice for its advice flags. Parsing goes through getopt's global variables, so it is not
 * reentrant. Library errors are fetched with take_error, which empties the pending message, and so
 * must be read once and kept.
 */
#include "cli.hpp"

#include <cstdio>
#include <cstring>

#include <getopt.h>

namespace vemi_tool {

namespace {

// Only prints; each caller returns exit_usage itself.
void usage_error(const Command &command, const std::string &message) {
  std::fprintf(stderr, "vemi %s: %s; try 'vemi %s --help'\n", command.name, message.c_str(),
               command.name);
}

// One option: what parses it and what the help says of it.
struct OptionSpec {
  const char *long_name; // null: a short option only
  char short_name;       // 0: a long option only
  unsigned set;          // the OptionSet bit of the commands that take it; 0: every command
  const char *shown;     // as the help shows it
  const char *help;
  // Also tells getopt_tables and spelled_out whether the option takes an argument, so a null here
  // with an apply that reads its argument would not work.
  const char *needs; // the usage error when its argument is missing; null: it takes none
  // Takes the option in; returns a usage error, or null.
  const char *(*apply)(Options &options, const char *argument);
};

// The member pointer is a template argument, so each flag gets a plain function of the type that
// apply wants. The argument is ignored and the result is always null, as setting a flag cannot
// fail.
template <bool Options::*Flag> const char *set_flag(Options &options, const char *) {
  options.*Flag = true;
  return nullptr;
}

// Shared by the table and add_search_dir, so that a missing argument and an empty one give the
// same message.
constexpr const char no_search_dir[] = "-L needs a directory";

// A missing argument reaches parse_options as ':' and is refused there; the test here catches an
// empty one, as in -L "".
const char *add_search_dir(Options &options, const char *dir) {
  if (dir == nullptr || *dir == '\0')
    return no_search_dir;
  options.search_dirs.emplace_back(dir);
  return nullptr;
}

// Serves as a marker: parse_options compares apply with this function's address and prints the
// help instead of calling it.
const char *ask_for_help(Options &, const char *) { return nullptr; }

// In the order the help lists them.
constexpr OptionSpec option_table[] = {
    {nullptr, 'L', takes_search_dirs, "-L DIR",
     "add DIR to the user search path (repeatable, in order)", no_search_dir, add_search_dir},
    {"no-ext", 0, takes_no_ext, "--no-ext",
     "open the name as given, without trying " QX_DESCRIPTOR_EXT " and " QX_MODULE_EXT, nullptr,
     set_flag<&Options::no_ext>},
    {"global", 0, takes_advice, "--global", "make the module's symbols globally visible", nullptr,
     set_flag<&Options::global>},
    {"local", 0, takes_advice, "--local", "make the module's symbols locally visible", nullptr,
     set_flag<&Options::local>},
    {"resident", 0, takes_advice, "--resident", "make the module resident", nullptr,
     set_flag<&Options::resident>},
    {"lazy", 0, takes_lazy, "--lazy",
     "bind symbols at their first call, as a program opening lazily does, not at the open", nullptr,
     set_flag<&Options::lazy>},
    {"preload-only", 0, takes_advice, "--preload-only", "accept only modules of a preloaded table",
     nullptr, set_flag<&Options::preload_only>},
    {"json", 0, takes_json, "--json", "print the result as JSON", nullptr,
     set_flag<&Options::json>},
    {"dot", 0, takes_dot, "--dot", "print the tree as a Graphviz graph", nullptr,
     set_flag<&Options::dot>},
    {"list", 0, takes_list, "--list", "list the names a lookup can find, without loading NAME",
     nullptr, set_flag<&Options::list>},
    {"meta", 0, takes_meta, "--meta", "read each module's interfaces, without loading it", nullptr,
     set_flag<&Options::meta>},
    {"help", 'h', 0, "-h, --help", "print this help", nullptr, ask_for_help},
};
constexpr std::size_t option_count = sizeof option_table / sizeof option_table[0];

// One shared bit is enough. A command with options 9 (takes_search_dirs 1 and takes_json 8) takes
// -L and --json, and also --help, whose set is 0.
bool takes(const Command &command, const OptionSpec &option) {
  return option.set == 0 || (command.options & option.set) != 0;
}

// getopt_long returns the short name of a short option, and the table index
// past this for a long one.
constexpr int long_option_base = 0x100;

// Finds the table entry behind a getopt code. --no-ext is at index 1 and comes back as 0x101, so
// 0x101 - 0x100 leads to it; -L comes back as 'L' (76), below the base, and is found by the scan.
// getopt's '?' for an unknown option matches no entry and gives null.
const OptionSpec *option_for(int code) {
  if (code >= long_option_base && code < long_option_base + static_cast<int>(option_count))
    return &option_table[code - long_option_base];
  // Long-only entries have the short name 0, so the test for 0 keeps a code of 0 from matching the
  // first of them.
  for (const OptionSpec &option : option_table)
    if (option.short_name != 0 && option.short_name == code)
      return &option;
  return nullptr;
}

// Whether `arg` names the option in full: getopt_long would also take a
// long option's unique prefix ("--glo") and short options run together
// ("-hL"), which the tool does not accept.
bool spelled_out(const OptionSpec &option, const char *arg) {
  if (arg[0] != '-')
    return false;
  // Compares the whole rest of the argument, so "--glo" fails against "global" although
  // getopt_long accepts it.
  if (arg[1] == '-')
    return option.long_name != nullptr && std::strcmp(arg + 2, option.long_name) == 0;
  // An option with an argument may have it attached, as in "-Ldir"; one without must end after its
  // letter, so "-h" passes and "-hL" does not.
  return option.short_name != 0 && arg[1] == option.short_name &&
         (option.needs != nullptr || arg[2] == '\0');
}

// The options of a command as getopt_long takes them.
struct GetoptTables {
  std::string short_options;
  // The names point into the option table's string literals, so copying or moving the tables
  // leaves them valid.
  std::vector<option> long_options;
};

// For a command that takes -L and --json, the short options become "-:L:h" and the long ones json
// (0x107) and help (0x10b), then the end entry.
GetoptTables getopt_tables(const Command &command) {
  // "-": every operand comes back in its place, as code 1; ":": a missing
  // argument comes back as ':', and getopt prints nothing itself.
  GetoptTables tables{"-:", {}};
  for (std::size_t i = 0; i < option_count; ++i) {
    const OptionSpec &spec = option_table[i];
    // An option left out here is unknown to getopt, so a command refuses the options it does not
    // take with the same message as a misspelt one. The codes still count from the full table, so
    // skipping does not shift them.
    if (!takes(command, spec))
      continue;
    if (spec.short_name != 0) {
      tables.short_options += spec.short_name;
      if (spec.needs != nullptr)
        tables.short_options += ':';
    }
    // An entry may have both names: -h returns 'h' and --help its index code, and option_for leads
    // both to the same entry.
    if (spec.long_name != nullptr)
      tables.long_options.push_back({spec.long_name,
                                     spec.needs != nullptr ? required_argument : no_argument,
                                     nullptr, long_option_base + static_cast<int>(i)});
  }
  // getopt_long gets no length; this all-zero entry is how it finds the end of the array.
  tables.long_options.push_back({nullptr, 0, nullptr, 0});
  return tables;
}

// The options' combinations and the count of operands.
int check_operands(const Command &command, const Options &options) {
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
  // Matches no exit code, so the caller can tell "run the command" from exit_ok after --help.
  return -1;
}

} // namespace

int parse_options(const Command &command, int argc, char **argv, Options &options) {
  const GetoptTables tables = getopt_tables(command);
  // Usage errors are printed by usage_error, in the tool's own form.
  opterr = 0;
  // Skips argv[0], the command name, and resets the global index in case getopt has run before.
  optind = 1;
  for (;;) {
    // getopt_long moves optind past the element, and past a separate argument as in "-L dir". The
    // index is kept so that the checks and messages below can use the argument as it was typed.
    const int element = optind;
    const int code =
        getopt_long(argc, argv, tables.short_options.c_str(), tables.long_options.data(), nullptr);
    if (code == -1)
      break;
    if (code == 1) {
      options.operands.emplace_back(optarg);
      continue;
    }
    if (code == ':') { // optopt: the option whose argument is missing
      const OptionSpec *missing = option_for(optopt);
      usage_error(command, missing != nullptr && missing->needs != nullptr ? missing->needs
                                                                           : "missing argument");
      return exit_usage;
    }
    const OptionSpec *spec = option_for(code);
    // The null test must come first, since spelled_out dereferences the entry.
    if (spec == nullptr || !spelled_out(*spec, argv[element])) {
      usage_error(command, "unknown option '" + one_line(argv[element]) + "'");
      return exit_usage;
    }
    // Returns at once, so help is printed even when operands are missing; a usage error earlier in
    // the line still wins.
    if (spec->apply == ask_for_help) {
      print_command_help(command);
      return exit_ok;
    }
    if (const char *error = spec->apply(options, optarg)) {
      usage_error(command, error);
      return exit_usage;
    }
  }
  for (int i = optind; i < argc; ++i) // the operands after "--"
    options.operands.emplace_back(argv[i]);
  return check_operands(command, options);
}

void print_command_help(const Command &command) {
  std::printf("Usage: vemi %s %s\n\n%s\n\n%s", command.name, command.synopsis, command.summary,
              command.help);
  std::printf("\nOptions:\n");
  // Filters with the same test as getopt_tables, so the help lists exactly the options the parser
  // accepts.
  for (const OptionSpec &option : option_table)
    if (takes(command, option))
      std::printf("  %-16s %s\n", option.shown, option.help);
  std::printf("\nExit status: 0 on success, 1 when something did not open or resolve or the\n"
              "output could not be written, 2 on a usage error.\n");
}

// Replaces character for character, so the length stays the same and "a\r\nb" gets two spaces.
std::string one_line(std::string_view text) {
  std::string line(text);
  for (char &c : line)
    if (c == '\n' || c == '\r' || c == '\t')
      c = ' ';
  return line;
}

// An empty `what` drops its part together with the colon. Both texts go through one_line, so a
// file name with a line break cannot split the message.
void report_error(const Command &command, std::string_view what, std::string_view message) {
  std::string line = "vemi " + std::string(command.name) + ": ";
  if (!what.empty())
    line += one_line(what) + ": ";
  line += one_line(message);
  std::fprintf(stderr, "%s\n", line.c_str());
}

std::string shown_name(const std::string &name) { return name.empty() ? "''" : name; }

std::string with_reason(const std::string &error, const std::string &reason) {
  return reason.empty() ? error : error + " (" + reason + ")";
}

void report_open_failure(const Command &command, const std::string &name, const std::string &error,
                         const std::string &detail, const std::string &note) {
  report_error(command, shown_name(name), error);
  std::string lines;
  // For "ab\ncd" the loop takes 0 to 2, goes on at 3, takes up to the end at 5 and stops with `at`
  // at 6. A line break at the very end therefore adds no empty line, and an empty detail prints
  // nothing.
  for (std::size_t at = 0; at < detail.size();) {
    std::size_t end = detail.find('\n', at);
    if (end == std::string::npos)
      end = detail.size();
    lines += "  " + detail.substr(at, end - at) + "\n";
    at = end + 1;
  }
  for (std::size_t at = 0; at < note.size();) {
    std::size_t end = note.find('\n', at);
    if (end == std::string::npos)
      end = note.size();
    lines += "  note: " + note.substr(at, end - at) + "\n";
    at = end + 1;
  }
  std::fputs(lines.c_str(), stderr);
}

// "tried a\ncause: not found" gives "not found". The 7 is the length of "cause: "; a last line
// without that prefix gives an empty string, and so does a detail that ends in a line break.
std::string cause_of(const std::string &detail) {
  const std::size_t start = detail.rfind('\n');
  const std::string last = detail.substr(start == std::string::npos ? 0 : start + 1);
  return last.rfind("cause: ", 0) == 0 ? last.substr(7) : std::string();
}

void add_error(json::Object &object, const std::string &error, const std::string &detail) {
  object.add("error", json::string(error))
      .add("reason", json::nonempty_string(cause_of(detail)))
      .add("detail", json::nonempty_string(detail));
}

void add_failure(json::Object &object, const std::string &error, const std::string &detail,
                 const std::string &note) {
  object.add("ok", json::boolean(false));
  add_error(object, error, detail);
  object.add("note", json::nonempty_string(note));
}

// Returns a copy, which stays valid over later library calls. A second call for the same error
// would get the fallback.
std::string take_error(const char *fallback) {
  const char *message = qx_dlerror();
  return message != nullptr ? message : fallback;
}

int run_command(const Command &command, const Options &options) {
  if (qx_dlinit() != 0) {
    report_error(command, "cannot start the library", take_error());
    return exit_failed;
  }
  // Shuts the library down on each return below, after the command has finished. It is declared
  // after the successful start, so a failed qx_dlinit is not paired with qx_dlexit.
  struct Shutdown {
    ~Shutdown() { qx_dlexit(); }
  } shutdown;
  // Added in the order given; the first directory that fails ends the run before the command
  // starts.
  for (const std::string &dir : options.search_dirs) {
    if (qx_dladdsearchdir(dir.c_str()) != 0) {
      report_error(command, "cannot add " + dir + " to the search path", take_error());
      return exit_failed;
    }
  }
  return command.run(command, options);
}

qx_dladvise *make_advice(const Options &options) {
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
  // The opposite of the flags above: binding at the open is the default, and --lazy leaves this
  // call out.
  if (!options.lazy)
    qx_dladvise_now(&advise);
  return advise;
}

// The advice is needed only for the open and is destroyed on success and failure alike. The
// message of a failed open is left pending for the caller's take_error.
qx_dlhandle *open_name(const std::string &name, const Options &options) {
  qx_dladvise *advise = make_advice(options);
  if (advise == nullptr)
    return nullptr;
  qx_dlhandle *handle = qx_dlopenadvise(name.c_str(), advise);
  qx_dladvise_destroy(&advise);
  return handle;
}

std::string flag_words(const qx_dlinfo &info) {
  std::string words;
  // Puts a space before each word but the first: resident and symlocal give "resident symlocal".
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

} // namespace vemi_tool
