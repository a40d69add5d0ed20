// The installed vemi tool on real modules and descriptor files: its output,
// its one-line errors and its exit codes.
#include <unistd.h>
#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#endif

#include <algorithm>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "json_value.hpp"
#include "run_tool.hpp"
#include "vemi_test.hpp"

using vemi_test::dirsep;
using vemi_test::fixture;
using vemi_test::Json;
using vemi_test::JsonReader;
using vemi_test::pathsep;
using vemi_test::ScopedEnv;
using vemi_test::TempDir;

namespace {

const std::string tool = VEMI_TOOL;
const std::string ext = QX_MODULE_EXT;
const std::string qa = QX_DESCRIPTOR_EXT;

struct Outcome {
  int status = -1;
  std::string out, err;
};

// Runs the installed tool with `args`, standard input empty; standard output
// goes to `stdout_path` when one is given, and is read back otherwise.
Outcome vemi(const std::vector<std::string> &args,
             const std::string &stdin_path = vemi_test::null_device,
             const std::string &stdout_path = "") {
  TempDir capture;
  const std::string out_path = stdout_path.empty() ? capture / "out" : stdout_path;
  const std::string err_path = capture / "err";
  std::vector<std::string> command{tool};
  command.insert(command.end(), args.begin(), args.end());
  Outcome run;
  run.status = vemi_test::run_redirected(command, stdin_path, out_path, err_path);
  if (stdout_path.empty())
    run.out = vemi_test::read_file(out_path);
  run.err = vemi_test::read_file(err_path);
  return run;
}

std::size_t line_count(const std::string &text) {
  std::size_t lines = 0;
  for (char c : text)
    lines += c == '\n';
  return lines;
}

bool contains(const std::string &text, const std::string &part) {
  return text.find(part) != std::string::npos;
}

// The lines of a failure report that are not indented: one per failure. The
// indented ones below each are the library's explanation and the tool's notes.
std::string headlines(const std::string &err) {
  std::string out;
  std::size_t at = 0;
  while (at < err.size()) {
    std::size_t end = err.find('\n', at);
    end = end == std::string::npos ? err.size() : end + 1;
    if (err.compare(at, 2, "  ") != 0)
      out += err.substr(at, end - at);
    at = end;
  }
  return out;
}

// The text parses as JSON, both here and, where it is installed, by Python.
Json parsed(const std::string &text) {
  std::optional<Json> value = JsonReader::parse(text);
  EXPECT_TRUE(value.has_value()) << "not JSON:\n" << text;
  if (vemi_test::python_reads_json()) {
    TempDir dir;
    const std::string file = dir.write("out.json", text);
    const std::string command =
        "/usr/bin/python3 -c 'import json,sys; json.load(sys.stdin)' < '" + file + "'";
    EXPECT_EQ(std::system(command.c_str()), 0) << "Python does not read it:\n" << text;
  }
  return value.value_or(Json());
}

// The host whose directory separator is '\\'.
const bool on_windows = QX_DIRSEP_CHAR == '\\';

// `name` with each '/' written as the host's directory separator, as the
// library writes a name it joins to a directory.
std::string native(std::string name) {
  std::replace(name.begin(), name.end(), '/', QX_DIRSEP_CHAR);
  return name;
}

// `text` as a label of the dot language writes it, its backslashes doubled.
std::string dot(const std::string &text) {
  std::string out;
  for (char c : text)
    out += c == '\\' ? std::string(2, c) : std::string(1, c);
  return out;
}

// `listing` without its lines "dependency: ...", which name a DLL's imports.
std::string without_imports(const std::string &listing) {
  std::string out;
  std::istringstream lines(listing);
  for (std::string line; std::getline(lines, line);)
    if (line.rfind("dependency: ", 0) != 0)
      out += line + "\n";
  return out;
}

// The module `name` of the modules the host refuses, as the library names it.
std::string refused_module(const std::string &name) {
  return VEMI_TOOL_MODULE_DIR + dirsep + name + ext;
}

// The library that needs_gone links, which the host finds nowhere.
const std::string missing_library = on_windows ? "vemi_gone.dll" : "libvemi_gone.so";

// How the host's refusal of needs_gone (found as `module`) begins: a POSIX
// host names the missing library, Windows the file it refused.
std::string refusal_start(const std::string &module) {
  return on_windows ? module + ": " : missing_library + ": cannot open shared object file";
}

// The words of that refusal that name the missing library: on Windows the
// library's own, since the host says only that a module was not found.
const std::string refusal_words =
    on_windows
        ? "it imports " + missing_library + ", which is in none of the places the host searches"
        : missing_library + ": cannot open shared object file";

// A module that the host finds and refuses for a reason of its own, not for a
// missing library, and the host's words for it: on POSIX hosts a variable
// that nothing defines (undefined_data); on Windows, where the load binds
// every import or fails, an entry point that fails the load (init_fails).
struct OwnRefusal {
  std::string module, host_says;
};
OwnRefusal own_refusal() {
#ifdef _WIN32
  char text[512];
  DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                                ERROR_DLL_INIT_FAILED, 0, text, sizeof text, nullptr);
  // Without the line end and the full stop, as the library keeps it.
  while (length > 0 && std::strchr("\r\n .", text[length - 1]) != nullptr)
    --length;
  return {"init_fails", std::string(text, length)};
#else
  return {"undefined_data", "undefined symbol: vemi_nowhere_data"};
#endif
}

// One failure that starts with `prefix` and is the host's reason for refusing
// `module`, explained by a detail that ends in the module as the cause.
void expect_host_reason(const std::string &err, const std::string &prefix,
                        const std::string &module) {
  const std::string head = headlines(err);
  ASSERT_EQ(line_count(head), 1u) << err;
  EXPECT_EQ(head.rfind(prefix + refusal_start(module), 0), 0u) << err;
  EXPECT_TRUE(contains(head, refusal_words)) << err;
  EXPECT_TRUE(contains(err, "\n  cause: " + module + " was found, and refused\n")) << err;
}

// Makes `dir` the current directory for a scope.
class ScopedCwd {
public:
  explicit ScopedCwd(const char *dir) {
    char here[4096];
    if (getcwd(here, sizeof here) != nullptr)
      old_ = here;
    EXPECT_EQ(chdir(dir), 0) << dir;
  }
  ~ScopedCwd() {
    if (!old_.empty()) {
      EXPECT_EQ(chdir(old_.c_str()), 0) << old_;
    }
  }
  ScopedCwd(const ScopedCwd &) = delete;
  ScopedCwd &operator=(const ScopedCwd &) = delete;

private:
  std::string old_;
};

class Tool : public ::testing::Test {
protected:
  // Only what a test names is searched.
  ScopedEnv library_path{QX_LIBRARY_PATH_VAR, nullptr};
  ScopedEnv module_path{QX_MODULE_PATH_VAR, nullptr};
  TempDir dir;

  // dir/<name> + the module extension, a copy of fixture_a.
  std::string module_copy(const std::string &name) {
    return dir.copy(fixture("fixture_a"), name + ext);
  }

  // dir/<module>.qa describes <module> as installed in the directory of the
  // modules the host refuses; nothing of that name lies beside the
  // descriptor. Returns the module's file.
  std::string describe_refused(const std::string &module) {
    dir.write(module + qa,
              "dlname='" + module + ext + "'\nlibdir='" VEMI_TOOL_MODULE_DIR "'\ninstalled=yes\n");
    return refused_module(module);
  }

  // A chain of descriptors: libtop needs libmid (found through its -L
  // directory) and libside (named with its path); libmid needs libleaf.
  void write_chain() {
    const std::string deps = dir / "deps", side = dir / "side";
    dir.copy(fixture("fixture_a"), "libtop" + ext);
    dir.copy(fixture("fixture_a"), "deps/libmid" + ext);
    dir.copy(fixture("fixture_a"), "deps/libleaf" + ext);
    dir.copy(fixture("fixture_a"), "side/libside" + ext);
    dir.write("libtop" + qa, "# top of the chain\ndlname='libtop" + ext + "'\nlibdir='" +
                                 dir.path() + "'\ndependency_libs=' -L" + deps + " -lmid " + side +
                                 dirsep + "libside" + qa + "'\n");
    dir.write("deps/libmid" + qa,
              "dlname='libmid" + ext + "'\nlibdir='" + deps + "'\ndependency_libs='-lleaf'\n");
    dir.write("deps/libleaf" + qa, "dlname='libleaf" + ext + "'\nlibdir='" + deps + "'\n");
    dir.write("side/libside" + qa, "dlname='libside" + ext + "'\nlibdir='" + side + "'\n");
  }
};

// ---- the installed binary and its usage --------------------------------------

TEST_F(Tool, IsInstalledAndTellsItsVersion) {
  EXPECT_EQ(tool.rfind(VEMI_TOOL_PREFIX "/", 0), 0u);
  ASSERT_EQ(access(tool.c_str(), X_OK), 0) << tool;
  Outcome run = vemi({"--version"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "vemi " VEMI_TOOL_VERSION "\n");
  EXPECT_EQ(run.err, "");
}

TEST_F(Tool, HelpForTheToolAndEveryCommand) {
  Outcome run = vemi({"--help"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  for (const char *command : {"open", "sym", "list", "descriptor", "trace", "tree"}) {
    EXPECT_TRUE(contains(run.out, std::string("  ") + command + " ")) << command;
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{command, "--help"}, {"help", command}, {command, "-h"}}) {
      Outcome help = vemi(args);
      EXPECT_EQ(help.status, 0) << command;
      EXPECT_EQ(help.out.rfind(std::string("Usage: vemi ") + command + " ", 0), 0u) << help.out;
      EXPECT_TRUE(contains(help.out, "Exit status:")) << command;
      EXPECT_EQ(help.err, "");
    }
  }
}

TEST_F(Tool, UsageErrorsExitWithTwoAndOneLine) {
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"frobnicate"},
      {"help", "frobnicate"},
      {"open"},
      {"open", "--frob", "x"},
      {"open", "--global", "--local", "x"},
      {"open", "-L"},
      {"sym", "x"},
      {"list", "a", "b"},
      {"descriptor"},
      {"descriptor", "a", "b"},
      {"trace", "a", "b"},
      {"tree"},
      {"tree", "--json", "x"},
      {"descriptor", "-L", "d", "x"},
  };
  for (const auto &args : cases) {
    std::string shown;
    for (const std::string &arg : args)
      shown += arg + " ";
    Outcome run = vemi(args);
    EXPECT_EQ(run.status, 2) << shown;
    EXPECT_EQ(run.out, "") << shown;
    EXPECT_EQ(line_count(run.err), 1u) << shown << "\n" << run.err;
    EXPECT_EQ(run.err.rfind("vemi", 0), 0u) << run.err;
  }
}

// Output that cannot be written fails the command, with one line that says so.
TEST_F(Tool, OutputThatCannotBeWrittenIsAFailure) {
  const std::string unwritable = vemi_test::unwritable_output;
  if (!on_windows && access(unwritable.c_str(), W_OK) != 0)
    GTEST_SKIP() << "no " << unwritable;
  module_copy("libfoo");
  for (const std::vector<std::string> &args : {std::vector<std::string>{"--help"},
                                               {"--version"},
                                               {"open", "--help"},
                                               {"list", dir.path()},
                                               {"open", "--json", "-L", dir.path(), "libfoo"}}) {
    Outcome run = vemi(args, vemi_test::null_device, unwritable);
    EXPECT_EQ(run.status, 1) << args[0];
    EXPECT_EQ(line_count(run.err), 1u) << run.err;
    EXPECT_EQ(run.err.rfind("vemi: cannot write the output", 0), 0u) << run.err;
  }
  // A failure stays what it was.
  Outcome run = vemi({"open", "nothere"}, vemi_test::null_device, unwritable);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(headlines(run.err), "vemi open: nothere: file not found\n");
  EXPECT_TRUE(contains(run.err, "\n  cause: no module file of that name was found\n")) << run.err;
}

// ---- open ------------------------------------------------------------------

TEST_F(Tool, OpenShowsFileModuleCountAndFlags) {
  const std::string path = module_copy("libfoo");
  Outcome run = vemi({"open", "-L", dir.path(), "libfoo", path, "--resident"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  // The bare name goes through the extension trial and is found in -L's
  // directory; the path is the same file name, so the handle is shared.
  EXPECT_EQ(run.out, "libfoo\n"
                     "  file:         " +
                         path +
                         "\n"
                         "  module:       libfoo\n"
                         "  ref_count:    1\n"
                         "  flags:        resident\n"
                         "  loader:       qx_dlopen\n" +
                         path +
                         "\n"
                         "  file:         " +
                         path +
                         "\n"
                         "  module:       libfoo\n"
                         "  ref_count:    2\n"
                         "  flags:        resident\n"
                         "  loader:       qx_dlopen\n");
}

// Names that are not ASCII reach the library as the UTF-8 they were given
// (on Windows, through the tool's UTF-16 arguments), and come back out so.
TEST_F(Tool, NamesThatAreNotAsciiGoInAndComeOutAsGiven) {
  const std::string unicode_dir = dir / "d\u00e9j\u00e0 vu \u03b1\u0436\u63d2";
  const std::string name = "pl\u00fcgin" + ext;
  const std::string path = vemi_test::copy_into_new_dir(fixture("fixture_a"), unicode_dir, name);
  ASSERT_NE(path, "");
  Outcome run = vemi({"open", path});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  EXPECT_TRUE(contains(run.out, "  file:         " + path + "\n")) << run.out;
  EXPECT_TRUE(contains(run.out, "  loader:       qx_dlopen\n")) << run.out;

  run = vemi({"open", unicode_dir + "/absent\u00df" + ext});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(line_count(headlines(run.err)), 1u) << run.err;
  EXPECT_TRUE(contains(run.err, "absent\u00df" + ext)) << run.err;
  vemi_test::remove_copy(unicode_dir, name);
}

TEST_F(Tool, OpenFailuresGoToStandardErrorOneLineEach) {
  const std::string path = module_copy("libfoo");
  Outcome run = vemi({"open", "-L", dir.path(), "--no-ext", "nothere", "libfoo"});
  EXPECT_EQ(run.status, 1);
  // --no-ext: 'libfoo' is no file name, and 'nothere' none in either form.
  // Each failure's line comes with the library's explanation below it.
  EXPECT_EQ(headlines(run.err),
            "vemi open: nothere: file not found\nvemi open: libfoo: file not found\n");
  EXPECT_TRUE(contains(run.err, "vemi open: nothere: file not found\n  nothere." QX_ARCHIVE_EXT
                                " (preloaded): qx_preopen: file not found\n"))
      << run.err;
  EXPECT_TRUE(contains(run.err, "\n  " + dir / "libfoo" + ": absent\n")) << run.err;
  EXPECT_EQ(run.out, "");

  run = vemi({"open", "-L", dir.path(), "libfoo", "nothere"});
  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(contains(run.out, "  file:         " + path + "\n")) << run.out;
  EXPECT_EQ(headlines(run.err), "vemi open: nothere: file not found\n");
}

TEST_F(Tool, OpenSaysWhyTheHostRefusedAModule) {
  // Found in a search directory and refused: the host's message is the error.
  const std::string module = refused_module("needs_gone");
  Outcome run = vemi({"open", "-L", VEMI_TOOL_MODULE_DIR, "needs_gone"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  expect_host_reason(run.err, "vemi open: needs_gone: ", module);

  // Refused at the installed place that a descriptor names: that refusal is
  // the error, no later place is tried, and the extension trial ends there.
  const std::string file = describe_refused("needs_gone");
  run = vemi({"open", "-L", dir.path(), "needs_gone"});
  EXPECT_EQ(run.status, 1);
  expect_host_reason(run.err, "vemi open: needs_gone: ", file);
  EXPECT_FALSE(contains(run.err, dir / "needs_gone" + ext)) << run.err;
  EXPECT_FALSE(contains(run.err, "needs_gone" + ext + " (preloaded)")) << run.err;
}

// A descriptor whose module is nowhere: the reason names every place tried,
// the preloaded copy first.
TEST_F(Tool, OpenSaysWhereTheModuleOfADescriptorWasLookedFor) {
  dir.write("libghost" + qa,
            "dlname='libghost" + ext + "'\nold_library='ghost." QX_ARCHIVE_EXT "'\ninstalled=no\n");
  Outcome run = vemi({"open", "-L", dir.path(), "libghost"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(headlines(run.err), "vemi open: libghost: file not found\n");
  const std::vector<std::string> in_order = {
      "\n  " + dir / "libghost" + qa + ": found\n",
      "\n  ghost." QX_ARCHIVE_EXT ": qx_preopen: file not found\n",
      "\n  " + dir / native(QX_OBJDIR "libghost") + ext + ": absent; ",
      "\n  " + dir / "libghost" + ext + ": absent; ",
      "\n  cause: no module file of that name was found\n",
  };
  std::size_t at = 0;
  for (const std::string &part : in_order) {
    const std::size_t found = run.err.find(part, at);
    ASSERT_NE(found, std::string::npos) << "missing, or out of order: " << part << run.err;
    at = found + part.size() - 1;
  }
}

// Where the host's own search path is not one the library searches, a bare
// name reaches the host only at the end, and the host's reason for refusing
// the file it found there is overwritten by the last loader's "file not found".
// On Windows that place is the current directory, which the tool inherits.
TEST_F(Tool, OpenSaysWhyTheHostRefusedAModuleItFoundItself) {
  if (!on_windows && (std::string(QX_LIBRARY_PATH_VAR) == "LD_LIBRARY_PATH" ||
                      std::string(QX_MODULE_PATH_VAR) == "LD_LIBRARY_PATH"))
    GTEST_SKIP() << "the library searches LD_LIBRARY_PATH itself under this profile";
  ScopedEnv host_path("LD_LIBRARY_PATH", on_windows ? nullptr : VEMI_TOOL_MODULE_DIR);
  const ScopedCwd cwd(on_windows ? VEMI_TOOL_MODULE_DIR : ".");
  Outcome run = vemi({"open", "needs_gone"});
  EXPECT_EQ(run.status, 1);
  // No list of the library's had the file: "file not found", with the
  // host's answer for the bare name in the explanation.
  EXPECT_EQ(headlines(run.err), "vemi open: needs_gone: file not found\n");
  EXPECT_TRUE(
      contains(run.err, "\n  needs_gone" + ext +
                            ": no file of that name in the search lists, handed to the "
                            "loaders; qx_dlopen: " +
                            (on_windows ? refusal_start("needs_gone" + ext) : missing_library)))
      << run.err;
  EXPECT_TRUE(contains(run.err, refusal_words)) << run.err;
}

TEST_F(Tool, OpenJsonParses) {
  const std::string path = module_copy("libfoo");
  Outcome run = vemi({"open", "--json", "--global", "-L", dir.path(), "libfoo", "nothere"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(headlines(run.err), "vemi open: nothere: file not found\n");
  Json json = parsed(run.out);
  ASSERT_TRUE(json.is(Json::Type::array));
  ASSERT_EQ(json.size(), 2u);
  EXPECT_EQ(json[0]["name"].string, "libfoo");
  EXPECT_TRUE(json[0]["ok"].boolean);
  EXPECT_EQ(json[0]["filename"].string, path);
  EXPECT_EQ(json[0]["module"].string, "libfoo");
  EXPECT_EQ(json[0]["ref_count"].number, 1);
  EXPECT_TRUE(json[0]["symglobal"].boolean);
  EXPECT_FALSE(json[0]["symlocal"].boolean);
  EXPECT_FALSE(json[0]["resident"].boolean);
  EXPECT_TRUE(json[0]["dependencies"].is(Json::Type::array));
  EXPECT_FALSE(json[1]["ok"].boolean);
  EXPECT_TRUE(json[1]["ok"].is(Json::Type::boolean));
  EXPECT_EQ(json[1]["error"].string, "file not found");
  EXPECT_EQ(json[1]["reason"].string, "no module file of that name was found");
  EXPECT_TRUE(contains(json[1]["detail"].string, dir / "nothere" + qa + ": absent\n")) << run.out;
  EXPECT_TRUE(json[1]["note"].is(Json::Type::null));
}

// A module whose descriptor lists dependencies that do not open still opens:
// open and tree say which did not, and why, and exit with 0.
TEST_F(Tool, OpenAndTreeShowTheDependenciesThatDidNotOpen) {
  const std::string deps = dir / "deps";
  const std::string refused = describe_refused("needs_gone");
  dir.copy(fixture("fixture_a"), "libtop" + ext);
  dir.copy(fixture("fixture_a"), "deps/libmid" + ext);
  dir.write("libtop" + qa, "dlname='libtop" + ext + "'\nlibdir='" + dir.path() +
                               "'\ndependency_libs=' -L" + deps + " -lmid " + dir / "needs_gone" +
                               qa + "'\n");
  dir.write("deps/libmid" + qa,
            "dlname='libmid" + ext + "'\nlibdir='" + deps + "'\ndependency_libs='-lnowhere'\n");
  // The host's refusal is the dependency's error, and its cause names the file.
  const std::string host_reason = refusal_start(refused);
  const std::string cause = "(" + refused + " was found, and refused)";

  Outcome run = vemi({"open", "-L", dir.path(), "libtop"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  const std::string absent = "file not found (no module file of that name was found)";
  const std::string listed = "  dependencies: libmid\n"
                             "  not opened:   libnowhere (listed by libmid): " +
                             absent + "\n  not opened:   " + dir / "needs_gone" + qa + ": " +
                             host_reason;
  EXPECT_TRUE(contains(run.out, listed)) << run.out;
  EXPECT_TRUE(contains(run.out, refusal_words)) << run.out;

  run = vemi({"open", "--json", "-L", dir.path(), "libtop"});
  EXPECT_EQ(run.status, 0) << run.err;
  Json json = parsed(run.out);
  const Json &failed = json[0]["failed_dependencies"];
  ASSERT_EQ(failed.size(), 2u) << run.out;
  EXPECT_EQ(failed[0]["name"].string, "libnowhere");
  EXPECT_EQ(failed[0]["listed_by"].string, "libmid");
  EXPECT_EQ(failed[0]["error"].string, "file not found");
  EXPECT_EQ(failed[0]["reason"].string, "no module file of that name was found");
  EXPECT_EQ(failed[1]["name"].string, dir / "needs_gone" + qa);
  EXPECT_TRUE(failed[1]["listed_by"].is(Json::Type::null));
  EXPECT_EQ(failed[1]["error"].string.rfind(host_reason, 0), 0u) << run.out;
  EXPECT_TRUE(contains(failed[1]["error"].string, refusal_words)) << run.out;
  EXPECT_EQ(failed[1]["reason"].string, refused + " was found, and refused") << run.out;
  EXPECT_TRUE(contains(failed[1]["detail"].string, refused + ": found; qx_dlopen: ")) << run.out;

  run = vemi({"tree", "-L", dir.path(), "libtop"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.out.rfind("libtop  " + dir / "libtop" + ext + "\n" +                   //
                              "|-- libmid  " + deps + dirsep + "libmid" + ext + "\n" + //
                              "|   `-- libnowhere  not opened: " + absent + "\n" +     //
                              "`-- " + dir / "needs_gone" + qa + "  not opened: " + host_reason,
                          0),
            0u)
      << run.out;
  EXPECT_TRUE(contains(run.out, refusal_words)) << run.out;

  run = vemi({"tree", "--dot", "-L", dir.path(), "libtop"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(contains(run.out, "  n2 [label=\"libnowhere\\nnot opened: " + absent +
                                    "\", style=dashed];\n  n1 -> n2 [style=dashed];\n"))
      << run.out;
  EXPECT_TRUE(contains(run.out, "  n0 -> n3 [style=dashed];\n")) << run.out;

  run = vemi({"open", "--help"});
  EXPECT_TRUE(contains(run.out, "the exit status stays 0")) << run.out;
}

// ---- sym -------------------------------------------------------------------

TEST_F(Tool, SymSaysWhichNameAnswered) {
  const std::string path = module_copy("fixture_a");
  Outcome run = vemi({"sym", path, "answer", "plain_only", "no_such_symbol"});
  EXPECT_EQ(run.status, 1);
  // fixture_a defines fixture_a_QXX_answer and answer: the module-local one wins.
  std::istringstream lines(run.out);
  std::string first, second, rest;
  std::getline(lines, first);
  std::getline(lines, second);
  std::getline(lines, rest, '\0');
  EXPECT_TRUE(first.rfind("answer: 0x", 0) == 0 &&
              contains(first, " (module-local name fixture_a_QXX_answer)"))
      << first;
  EXPECT_TRUE(second.rfind("plain_only: 0x", 0) == 0 &&
              contains(second, " (plain name plain_only)"))
      << second;
  EXPECT_EQ(rest, "");
  ASSERT_EQ(line_count(run.err), 1u) << run.err;
  EXPECT_EQ(run.err.rfind("vemi sym: " + path + ": no_such_symbol: ", 0), 0u) << run.err;
  EXPECT_TRUE(contains(run.err, "no_such_symbol")) << run.err;

  run = vemi({"sym", "answer"});
  EXPECT_EQ(run.status, 2);
  run = vemi({"sym", dir / "nothere", "answer"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(headlines(run.err), "vemi sym: " + dir / "nothere" + ": file not found\n");
  EXPECT_EQ(run.out, "");
}

TEST_F(Tool, SymJsonParses) {
  const std::string path = module_copy("fixture_a");
  Outcome run =
      vemi({"sym", "--json", "-L", dir.path(), "fixture_a", "answer", "plain_only", "nope"});
  EXPECT_EQ(run.status, 1);
  Json json = parsed(run.out);
  EXPECT_EQ(json["filename"].string, path);
  EXPECT_EQ(json["module"].string, "fixture_a");
  EXPECT_FALSE(json["ok"].boolean);
  const Json &symbols = json["symbols"];
  ASSERT_EQ(symbols.size(), 3u);
  EXPECT_EQ(symbols[0]["answered_by"].string, "module-local");
  EXPECT_EQ(symbols[0]["asked"].string, "fixture_a_QXX_answer");
  EXPECT_EQ(symbols[0]["address"].string.rfind("0x", 0), 0u);
  EXPECT_EQ(symbols[1]["answered_by"].string, "plain");
  EXPECT_EQ(symbols[1]["asked"].string, "plain_only");
  EXPECT_FALSE(symbols[2]["ok"].boolean);
  EXPECT_TRUE(contains(symbols[2]["error"].string, "nope"));

  // An open that fails carries its error, its reason and the library's
  // detail, as open and trace do.
  run = vemi({"sym", "--json", "-L", dir.path(), "nothere", "answer"});
  EXPECT_EQ(run.status, 1);
  json = parsed(run.out);
  EXPECT_FALSE(json["ok"].boolean);
  EXPECT_EQ(json["error"].string, "file not found");
  EXPECT_EQ(json["reason"].string, "no module file of that name was found");
  EXPECT_TRUE(contains(json["detail"].string, dir / "nothere" + qa + ": absent")) << run.out;
  EXPECT_EQ(json["symbols"].size(), 0u);
  const std::string refused = describe_refused("needs_gone");
  run = vemi({"sym", "--json", "-L", dir.path(), "needs_gone", "answer"});
  EXPECT_EQ(run.status, 1);
  json = parsed(run.out);
  EXPECT_TRUE(contains(json["error"].string, refusal_words)) << run.out;
  EXPECT_EQ(json["reason"].string, refused + " was found, and refused");
}

// ---- list ------------------------------------------------------------------

TEST_F(Tool, ListShowsTheEnumeratedNames) {
  for (const char *file : {"libfoo.so.1.2", "libfoo.a", "libbar.dll", ".hidden", "README"})
    dir.write(file, "x");
  dir.write("libfoo" + qa, "x");
  TempDir second;
  const std::string other = second.path();
  second.write("libbaz" + ext, "x");

  Outcome run = vemi({"list", dir.path() + pathsep + other});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  // Each directory's names in the host's order: strcmp's on POSIX hosts,
  // one without regard to case on Windows.
  const std::string readme = dir / "README\n", rest = dir / "libbar\n" + dir / "libfoo\n";
  const std::string expected = (on_windows ? rest + readme : readme + rest) + second / "libbaz\n";
  EXPECT_EQ(run.out, expected);

  // Without a path: the user search path comes first.
  run = vemi({"list", "-L", other});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out.rfind(second / "libbaz\n", 0), 0u) << run.out;

  run = vemi({"list", "--json", dir.path() + pathsep + other});
  EXPECT_EQ(run.status, 0);
  Json json = parsed(run.out);
  ASSERT_TRUE(json.is(Json::Type::array));
  ASSERT_EQ(json.size(), 4u);
  EXPECT_EQ(json[on_windows ? 2 : 0].string, dir / "README");
  EXPECT_EQ(json[3].string, second / "libbaz");

  run = vemi({"list", "--json", dir / "no-such-dir"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "[]\n");
  EXPECT_EQ(run.err, "");
}

// ---- descriptor ------------------------------------------------------------

TEST_F(Tool, DescriptorShowsTheValuesRead) {
  const std::string file =
      dir.write("libfoo" + qa, "# a comment\n\ndlname=''\nlibrary_names='libfoo.so.1 libfoo.so'\n"
                               "libdir='/usr/lib'\ninstalled=no\n"
                               "dependency_libs=' -L/opt/dep/lib -lbar /abs/baz.qa'\n");
  Outcome run = vemi({"descriptor", file});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.out, file + "\n"
                            "  dlname:          'libfoo.so'\n"
                            "  old_library:     (absent)\n"
                            "  libdir:          '/usr/lib'\n"
                            "  dependency_libs: ' -L/opt/dep/lib -lbar /abs/baz.qa'\n"
                            "  installed:       no\n"
                            "  search dirs:     /opt/dep/lib\n"
                            "  dependencies:    libbar /abs/baz.qa\n");

  run = vemi({"descriptor", "--json", file});
  EXPECT_EQ(run.status, 0);
  Json json = parsed(run.out);
  EXPECT_TRUE(json["ok"].boolean);
  EXPECT_EQ(json["dlname"].string, "libfoo.so");
  EXPECT_TRUE(json["old_library"].is(Json::Type::null));
  EXPECT_FALSE(json["installed"].boolean);
  ASSERT_EQ(json["dependencies"].size(), 2u);
  EXPECT_EQ(json["dependencies"][0].string, "libbar");
  EXPECT_EQ(json["search_dirs"][0].string, "/opt/dep/lib");
}

TEST_F(Tool, DescriptorSaysWhyItCannotBeRead) {
  const std::string broken =
      dir.write("broken" + qa, "dlname='libfoo.so'\n# fine so far\nlibdir=/usr/lib\n");
  Outcome run = vemi({"descriptor", broken});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "vemi descriptor: " + broken +
                         ":3: the value of libdir is not written in single quotes: "
                         "libdir=/usr/lib\n");

  run = vemi({"descriptor", dir / "none.qa"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err,
            "vemi descriptor: cannot open " + dir / "none.qa" + ": No such file or directory\n");

  run = vemi({"descriptor", "--json", broken});
  EXPECT_EQ(run.status, 1);
  Json json = parsed(run.out);
  EXPECT_FALSE(json["ok"].boolean);
  EXPECT_TRUE(contains(json["error"].string, ":3: the value of libdir"));
}

// Long lines are read in bounded memory: one the library takes is passed over
// when its value does not matter, one whose value matters is too long to
// explain; a file that never ends (/dev/zero) is no regular file and is not
// read at all.
TEST_F(Tool, DescriptorWithLinesTooLongToKeep) {
  const std::string long_text(std::size_t{3} << 20, 'x');
  struct Case {
    std::string file;
    std::string error;
  };
  const std::string comment = dir.write("comment" + qa, "# " + long_text + "\nlibdir=/usr\n");
  const std::string value = dir.write("value" + qa, "dependency_libs='" + long_text + "\n");
  for (const Case &c : {
           Case{comment, comment + ":2: the value of libdir is not written in single quotes: "
                                   "libdir=/usr"},
           Case{value, value + ":1: the line is too long to explain (more than 1 MiB); the "
                               "library's reader gave up with: internal buffer overflow"},
           Case{"/dev/zero", "cannot open /dev/zero: it is a character device, not a regular file"},
       }) {
    Outcome run = vemi({"descriptor", c.file});
    EXPECT_EQ(run.status, 1) << c.file;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "vemi descriptor: " + c.error + "\n");
  }
}

// ---- trace -----------------------------------------------------------------

// The host's own reason stands beside the library's final "file not found":
// the descriptor names a module that the host refuses at its installed place,
// the other places do not have it, and the module extension finds nothing.
TEST_F(Tool, TraceShowsTheHostsMessageBesideTheFinalError) {
  struct Case {
    std::string module;
    std::string host_says;
  };
  const OwnRefusal own = own_refusal();
  for (const Case &c : {Case{"needs_gone", refusal_words}, Case{own.module, own.host_says}}) {
    const std::string file = describe_refused(c.module);
    Outcome run = vemi({"trace", "-L", dir.path(), c.module});
    EXPECT_EQ(run.status, 1) << c.module;
    const std::vector<std::string> in_order = {
        "attempt " + c.module + qa + "\n",
        "  descriptor " + dir / c.module + qa + ": found\n",
        "    qx_dlopen tries " + file + ": not opened: ",
        c.host_says,
        "result: not opened: ",
        c.host_says,
        "\nreason: " + file + " was found, and refused\n",
    };
    std::size_t at = 0;
    for (const std::string &part : in_order) {
      const std::size_t found = run.out.find(part, at);
      ASSERT_NE(found, std::string::npos) << "missing, or out of order: " << part << "\n"
                                          << run.out;
      at = found + part.size();
    }
    // The module named by a descriptor was found and refused: the extension
    // trial ends there, with the host's refusal as the error.
    EXPECT_FALSE(contains(run.out, "attempt " + c.module + ext + "\n")) << run.out;
    ASSERT_EQ(line_count(headlines(run.err)), 1u) << run.err;
    EXPECT_EQ(run.err.rfind("vemi trace: " + c.module + ": ", 0), 0u) << run.err;
    EXPECT_TRUE(contains(headlines(run.err), c.host_says)) << run.err;
  }

  // Refused where the search found it.
  const std::string module = refused_module("needs_gone");
  Outcome run = vemi({"trace", "-L", VEMI_TOOL_MODULE_DIR, "needs_gone"});
  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(contains(run.out, "    " + module + ": readable\n")) << run.out;
  const std::size_t result = run.out.find("\nresult: not opened: ");
  ASSERT_NE(result, std::string::npos) << run.out;
  EXPECT_TRUE(contains(run.out.substr(result), missing_library)) << run.out;
  expect_host_reason(run.err, "vemi trace: needs_gone: ", module);
}

TEST_F(Tool, TraceJsonParsesAndCarriesTheHostsMessage) {
  const std::string file = describe_refused("needs_gone");
  Outcome run = vemi({"trace", "--json", "-L", dir.path(), "needs_gone"});
  EXPECT_EQ(run.status, 1);
  Json json = parsed(run.out);
  EXPECT_EQ(json["name"].string, "needs_gone");
  EXPECT_FALSE(json["ok"].boolean);
  EXPECT_TRUE(contains(json["error"].string, missing_library)) << run.out;
  EXPECT_EQ(json["reason"].string, file + " was found, and refused");
  EXPECT_TRUE(contains(json["detail"].string, file + ": found; qx_dlopen: ")) << run.out;
  const Json &events = json["events"];
  ASSERT_TRUE(events.is(Json::Type::array));
  bool host_refused = false, candidate_seen = false, values_seen = false;
  std::vector<std::string> attempts;
  for (const Json &event : events.items) {
    const std::string kind = event["event"].string;
    EXPECT_TRUE(event["depth"].is(Json::Type::number)) << kind;
    if (kind == "attempt")
      attempts.push_back(event["name"].string);
    if (kind == "candidate" && event["file"].string == dir / "needs_gone" + qa) {
      candidate_seen = true;
      EXPECT_TRUE(event["readable"].boolean);
      EXPECT_EQ(event["target"].string, "descriptor");
    }
    if (kind == "descriptor_read") {
      values_seen = true;
      EXPECT_TRUE(event["read"].boolean);
      EXPECT_EQ(event["dlname"].string, "needs_gone" + ext);
      EXPECT_EQ(event["libdir"].string, VEMI_TOOL_MODULE_DIR);
      EXPECT_TRUE(event["old_library"].is(Json::Type::null));
      EXPECT_TRUE(event["installed"].boolean);
    }
    if (kind == "loader" && event["loader"].string == "qx_dlopen" && event["file"].string == file) {
      host_refused = true;
      EXPECT_FALSE(event["opened"].boolean);
      EXPECT_TRUE(contains(event["message"].string, refusal_words)) << run.out;
    }
  }
  // The module file of the descriptor was found: the trial ends with it.
  EXPECT_EQ(attempts, (std::vector<std::string>{"needs_gone" + qa}));
  EXPECT_TRUE(candidate_seen);
  EXPECT_TRUE(values_seen);
  EXPECT_TRUE(host_refused);

  // A successful trace carries the file that opened.
  const std::string path = module_copy("libfoo");
  run = vemi({"trace", "--json", "--no-ext", path});
  EXPECT_EQ(run.status, 0) << run.err;
  json = parsed(run.out);
  EXPECT_TRUE(json["ok"].boolean);
  EXPECT_FALSE(json["extension_trial"].boolean);
  EXPECT_EQ(json["filename"].string, path);
  EXPECT_EQ(json["module"].string, "libfoo");
}

TEST_F(Tool, TraceFollowsADescriptorAndItsDependencies) {
  write_chain();
  const std::string deps = dir / "deps";
  Outcome run = vemi({"trace", "-L", dir.path(), "libtop"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  const std::string &out = run.out;
  const std::vector<std::string> in_order = {
      "attempt libtop" + qa + "\n",
      "    " + dir / "libtop" + qa + ": readable\n",
      "  descriptor " + dir / "libtop" + qa + ": found\n",
      "    dlname='libtop" + ext + "' libdir='" + dir.path() + "' dependency_libs=' -L" + deps,
      "  dependency " + dir / native("side/libside") + qa + "\n",
      "    attempt " + dir / native("side/libside") + qa + "\n",
      "  dependency " + dir / native("side/libside") + qa + ": opened " +
          dir / native("side/libside") + ext + "\n",
      "  dependency libmid\n",
      "    attempt libmid" + qa + "\n",
      // The -L directory of libtop is on the user search path while its
      // dependencies open.
      "      user search path '" + dir.path() + pathsep + deps + "': looking for libmid" + qa +
          "\n",
      "      dependency libleaf\n",
      "        attempt libleaf" + qa + "\n",
      "      dependency libleaf: opened " + deps + dirsep + "libleaf" + ext + "\n",
      "  dependency libmid: opened " + deps + dirsep + "libmid" + ext + "\n",
      "    qx_dlopen tries " + dir / "libtop" + ext + ": opened\n",
      "result: opened " + dir / "libtop" + ext + " (module libtop, reference count 1)\n",
  };
  std::size_t at = 0;
  for (const std::string &part : in_order) {
    const std::size_t found = out.find(part, at);
    ASSERT_NE(found, std::string::npos) << "missing, or out of order: " << part << "\n" << out;
    at = found + part.size();
  }
}

// The program's run path is a list of its own, between the environment's
// lists and the system path (the tool has none).
TEST_F(Tool, TraceShowsTheSearchListsInOrder) {
  Outcome run = vemi({"trace", "-L", dir.path(), "vemi_nowhere"});
  EXPECT_EQ(run.status, 1);
  const std::vector<std::string> in_order = {
      "attempt vemi_nowhere" + qa + "\n",
      "  user search path '" + dir.path() + "': looking for vemi_nowhere" + qa + "\n",
      "  " QX_LIBRARY_PATH_VAR ": not set\n",
      "  " QX_MODULE_PATH_VAR ": not set\n",
      "  program's run path: not set\n",
      "  system path '",
      "attempt vemi_nowhere" + ext + "\n",
      "  program's run path: not set\n",
  };
  std::size_t at = 0;
  for (const std::string &part : in_order) {
    const std::size_t found = run.out.find(part, at);
    ASSERT_NE(found, std::string::npos) << "missing, or out of order: " << part << "\n" << run.out;
    at = found + part.size();
  }
}

TEST_F(Tool, TraceNamesTheLineOfAnUnreadableDescriptor) {
  dir.write("libbad" + qa, "dlname='libbad" + ext + "'\nlibdir=" + dir.path() + "\n");
  Outcome run = vemi({"trace", "-L", dir.path(), "libbad"});
  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(contains(run.out, "  descriptor " + dir / "libbad" + qa +
                                    ": found\n    not readable: " + dir / "libbad" + qa +
                                    ":2: the value of libdir"))
      << run.out;
  // The library ends the open at the descriptor, and names the line.
  EXPECT_EQ(headlines(run.err), "vemi trace: libbad: can't open the module\n");
  EXPECT_TRUE(
      contains(run.err, "\n  cause: " + dir / "libbad" + qa +
                            ": line 2: the value of libdir is not written in single quotes\n"))
      << run.err;
}

// ---- tree ------------------------------------------------------------------

TEST_F(Tool, TreeOfADescriptorChain) {
  write_chain();
  const std::string deps = dir / "deps";
  Outcome run = vemi({"tree", "-L", dir.path(), "libtop"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.out, "libtop  " + dir / "libtop" + ext + "\n" +                   //
                         "|-- libmid  " + deps + dirsep + "libmid" + ext + "\n" + //
                         "|   `-- libleaf  " + deps + dirsep + "libleaf" + ext + "\n" +
                         "`-- libside  " + dir / native("side/libside") + ext + "\n");

  run = vemi({"tree", "--dot", "-L", dir.path(), "libtop"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "digraph vemi {\n"
                     "  node [shape=box];\n"
                     "  n0 [label=\"libtop\\n" +
                         dot(dir / "libtop" + ext) +
                         "\"];\n"
                         "  n1 [label=\"libmid\\n" +
                         dot(deps + dirsep + "libmid" + ext) +
                         "\"];\n"
                         "  n2 [label=\"libleaf\\n" +
                         dot(deps + dirsep + "libleaf" + ext) +
                         "\"];\n"
                         "  n1 -> n2;\n"
                         "  n0 -> n1;\n"
                         "  n3 [label=\"libside\\n" +
                         dot(dir / native("side/libside") + ext) +
                         "\"];\n"
                         "  n0 -> n3;\n"
                         "}\n");
}

TEST_F(Tool, TreeOfAPlainModuleAndOfAFailure) {
  const std::string path = module_copy("libfoo");
  Outcome run = vemi({"tree", path});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "libfoo  " + path + "\n");

  run = vemi({"tree", "-L", VEMI_TOOL_MODULE_DIR, "needs_gone"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  expect_host_reason(run.err, "vemi tree: needs_gone: ", refused_module("needs_gone"));
}

} // namespace

// ---- reading without loading: inspect, sym --list, list --meta --------------

TEST_F(Tool, InspectListAndMetaReadModulesWithoutLoadingThem) {
  const std::string marker = dir / "marker";
  ScopedEnv env("VEMI_TEST_MARKER", marker.c_str());
  const std::string plugin = dir.copy(fixture("meta_plugin"), "meta_plugin" + ext);
  module_copy("fixture_a");
  dir.write("broken" + ext, "no module\n");

  Outcome run = vemi({"inspect", "-L", dir.path(), "meta_plugin"});
  EXPECT_EQ(run.status, 0) << run.err;
  // A DLL lists the DLLs it imports, KERNEL32.dll first, before its
  // metadata; an ELF module lists none.
  const std::string head = "file: " + plugin + "\nmodule_name: meta_plugin\npreloaded: no\n";
  if (on_windows) {
    EXPECT_EQ(run.out.rfind(head + "dependency: KERNEL32.dll\n", 0), 0u) << run.out;
  }
  EXPECT_EQ(without_imports(run.out).rfind(
                head + "metadata:\n  title = Metadata fixture\n  interface = org.vemi.test/3\n", 0),
            0u)
      << run.out;
  run = vemi({"inspect", "--json", plugin});
  Json json = parsed(run.out);
  EXPECT_EQ(json["file"].string, plugin);
  EXPECT_FALSE(json["preloaded"].boolean);
  EXPECT_EQ(json["interfaces"][1].string, "org.vemi.other/7");
  EXPECT_EQ(json["metadata"][0]["key"].string, "title");

  run = vemi({"sym", "--list", plugin});
  EXPECT_EQ(run.status, 0) << run.err;
  // In the order of the dynamic symbol table, or of a DLL's export
  // directory, which sorts the names as written ("meta_plugin_QXX_run" first).
  EXPECT_EQ(run.out, on_windows ? "run (module-local)\nmeta_plugin_counter\n"
                                : "meta_plugin_counter\nrun (module-local)\n");
  run = vemi({"sym", "--list", "--json", plugin});
  json = parsed(run.out);
  EXPECT_TRUE(json["names"][on_windows ? 0 : 1]["module_local"].boolean);
  EXPECT_EQ(vemi({"sym", "--list", plugin, "run"}).status, 2);

  run = vemi({"list", "--meta", dir.path()});
  EXPECT_EQ(run.status, 0);
  EXPECT_TRUE(contains(run.out, dir / "fixture_a: no interfaces\n")) << run.out;
  EXPECT_TRUE(contains(run.out, dir / "meta_plugin: org.vemi.test/3, org.vemi.other/7")) << run.out;
  EXPECT_TRUE(contains(run.out, dir / "broken: can't open the module (")) << run.out;
  run = vemi({"list", "--meta", "--json", dir.path()});
  json = parsed(run.out);
  ASSERT_EQ(json.size(), 3u);
  EXPECT_FALSE(json[0]["ok"].boolean); // broken
  EXPECT_EQ(json[2]["interfaces"][0].string, "org.vemi.test/3");

  run = vemi({"inspect", dir / "broken" + ext});
  EXPECT_EQ(run.status, 1);
  // The failure's line, and the library's detail below it.
  EXPECT_EQ(headlines(run.err),
            "vemi inspect: " + dir / "broken" + ext + ": can't open the module\n");
  EXPECT_TRUE(contains(run.err, "\n  " + dir / "broken" + ext + ": not an ELF")) << run.err;
  EXPECT_NE(access(marker.c_str(), F_OK), 0) << "a module's code ran";
}

// A Windows DLL (a stripped MinGW-w64 build of meta_plugin, kept in the fuzz
// corpus) is read on any host: its imports, its pairs, its exports.
TEST_F(Tool, InspectAndSymListReadADll) {
  const std::string plugin = dir.copy(
      VEMI_SOURCE_DIR "/tests/fuzz/corpus/pe_tables/mingw_meta_plugin", "meta_plugin" + ext);
  Outcome run = vemi({"inspect", plugin});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(contains(run.out, "\nmodule_name: meta_plugin\npreloaded: no\ndependency: "
                                "KERNEL32.dll\ndependency: msvcrt.dll\nmetadata:\n  title = "
                                "Metadata fixture\n"))
      << run.out;
  run = vemi({"sym", "--list", plugin});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "run (module-local)\nmeta_plugin_counter\n");
}
