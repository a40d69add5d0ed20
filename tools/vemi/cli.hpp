// What every command of vemi shares: its options, the library session, the
// way it opens a name, and how it reports errors.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "json.hpp"
#include "vemi.h"

namespace vemi_tool {

// Exit codes.
inline constexpr int exit_ok = 0;
inline constexpr int exit_failed = 1; // something did not open or resolve
inline constexpr int exit_usage = 2;

// Which options a command takes.
enum OptionSet : unsigned {
  takes_search_dirs = 1u << 0, // -L DIR
  takes_no_ext = 1u << 1,      // --no-ext
  takes_advice = 1u << 2,      // --global, --local, --resident, --preload-only
  takes_json = 1u << 3,        // --json
  takes_dot = 1u << 4,         // --dot
  takes_list = 1u << 5,        // --list
  takes_meta = 1u << 6,        // --meta
  takes_lazy = 1u << 7,        // --lazy
};

struct Options {
  std::vector<std::string> search_dirs;
  bool no_ext = false;
  bool global = false;
  bool local = false;
  bool resident = false;
  bool preload_only = false;
  bool lazy = false; // bind symbols at their first use, not at the open
  bool json = false;
  bool dot = false;
  bool list = false;
  bool meta = false;
  std::vector<std::string> operands;
};

struct Command {
  const char *name;
  const char *synopsis; // the operands and options, after "vemi NAME"
  const char *summary;  // one line for the command list
  const char *help;     // the rest of "vemi NAME --help"
  unsigned options;
  std::size_t min_operands;
  std::size_t max_operands; // 0: no limit
  // Runs with the library started and the -L directories added.
  int (*run)(const Command &command, const Options &options);
};

// The commands, in the order "vemi --help" lists them.
const std::vector<Command> &commands();

// Parses the arguments behind the command name: argv[0] is the command name.
// Returns -1 when the command should run, else the exit code (0 after
// --help, 2 after a usage error).
int parse_options(const Command &command, int argc, char **argv, Options &options);

void print_command_help(const Command &command);

// One line on standard error: "vemi COMMAND: WHAT: MESSAGE".
void report_error(const Command &command, std::string_view what, std::string_view message);

// A name as errors show it: the empty name as ''.
std::string shown_name(const std::string &name);

// "ERROR (REASON)", or the error alone when there is no reason.
std::string with_reason(const std::string &error, const std::string &reason);

// "vemi COMMAND: NAME: ERROR", then the library's detail of the error, each
// of its lines indented by two spaces.
void report_open_failure(const Command &command, const std::string &name, const std::string &error,
                         const std::string &detail, const std::string &note = {});

// The cause that ends a detail (its last line, "cause: " taken off), or empty.
std::string cause_of(const std::string &detail);

// How every command writes a failure in JSON: "ok": false, then "error",
// "reason" (the detail's cause) and "detail" (each null when there is none).
void add_failure(json::Object &object, const std::string &error, const std::string &detail,
                 const std::string &note = {});
// "error", "reason" and "detail" alone, for a dependency that did not open.
void add_error(json::Object &object, const std::string &error, const std::string &detail);

// The library's pending message, cleared; `fallback` when none is pending.
std::string take_error(const char *fallback = "unknown error");

// A message made fit for one line: line breaks and tabs become spaces.
std::string one_line(std::string_view text);

// Runs the command: the library started, the -L directories added to the
// user search path, the command, the library shut down.
int run_command(const Command &command, const Options &options);

// An advice record for these options (the extension trial unless --no-ext,
// the flags asked for); null when out of memory. The caller destroys it.
qx_dladvise *make_advice(const Options &options);

// Opens `name` as the library would for these options: the extension trial
// unless --no-ext, with the advice flags asked for. Null on failure, with the
// library's message pending.
qx_dlhandle *open_name(const std::string &name, const Options &options);

// "resident symglobal" or "none".
std::string flag_words(const qx_dlinfo &info);

} // namespace vemi_tool
