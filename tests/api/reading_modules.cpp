// Reading modules without loading them: facts and metadata, the names a
// lookup can find (against nm as the oracle), interface checks, and proof
// that none of the module's code runs.
#include <gtest/gtest.h>

#include <dirent.h>
#include <dlfcn.h>
#include <link.h>
#include <sys/stat.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "module_reading.hpp"
#include "vemi.h"
#include "vemi_test.hpp"

using vemi_test::detail_now;
using vemi_test::fixture;
using vemi_test::inspect;
using vemi_test::Inspected;
using vemi_test::interface_advice;
using vemi_test::Library;
using vemi_test::list_names;
using vemi_test::TempDir;

namespace {

// What nm says a lookup can find: defined dynamic symbols of a binding and
// type that a lookup returns (upper case letters but U, and u, i), under
// their default version (name@@V) or none, never a version node (the
// absolute symbol V@@V), each name once; a module-local name
// <module>_QXX_<sym> as <sym>.
// The version nodes a file defines, from objdump's list of version definitions.
std::set<std::string> version_nodes(const std::string &path) {
  // Stays empty when objdump cannot be started or the file defines no versions; nm_oracle then
  // treats no symbol as a version node.
  std::set<std::string> nodes;
  // The shell gets the path in single quotes, so it may hold spaces but no single quote. The same
  // holds for the nm command below.
  FILE *pipe = popen(("objdump -p '" + path + "' 2>/dev/null").c_str(), "r");
  if (pipe == nullptr)
    return nodes;
  char line[4096];
  bool in_definitions = false;
  while (std::fgets(line, sizeof line, pipe) != nullptr) {
    // 20 is the length of the heading with its colon; what follows it on the line does not matter.
    if (std::strncmp(line, "Version definitions:", 20) == 0) {
      in_definitions = true;
      continue;
    }
    if (!in_definitions)
      continue;
    // The section ends at the first blank line. Reading on would reach the versions the file
    // requires from other libraries, which are not its own.
    if (line[0] == '\n')
      break;
    unsigned index = 0, flags = 0, hash = 0;
    char name[1024];
    // A definition such as "2 0x00 0x0a1b2c3d V_2" fills all four fields and yields "V_2". A line
    // that only names a parent version fills fewer and is passed over. The width 1023 leaves a
    // byte of `name` for the terminator.
    if (std::sscanf(line, "%u 0x%x 0x%x %1023s", &index, &flags, &hash, name) == 4)
      nodes.insert(name);
  }
  pclose(pipe);
  return nodes;
}

// Reaches the answer without the library under test, so that a mistake in the library's reader
// cannot hide in both sides of a comparison. With the default empty `module`, names keep any
// module prefix they have.
std::set<std::string> nm_oracle(const std::string &path, const std::string &module = "") {
  std::set<std::string> names;
  const std::set<std::string> nodes = version_nodes(path);
  const std::string command =
      "nm -D --defined-only --with-symbol-versions '" + path + "' 2>/dev/null";
  FILE *pipe = popen(command.c_str(), "r");
  if (pipe == nullptr)
    return names;
  char line[8192];
  while (std::fgets(line, sizeof line, pipe) != nullptr) {
    char value[64], type[8], symbol[8000];
    // A usable line reads like "0000000000001139 T run": value, type letter, symbol. Each width is
    // one less than its buffer, for the terminator.
    if (std::sscanf(line, "%63s %7s %7999s", value, type, symbol) != 3)
      continue;
    const char t = type[0];
    // Other lower case letters stand for local symbols or for weak ones without a definition,
    // which a lookup does not return. Defined weak symbols come as W or V and pass as upper case.
    if (!((t >= 'A' && t <= 'Z' && t != 'U') || t == 'u' || t == 'i'))
      continue;
    std::string name = symbol;
    const std::size_t at = name.find('@');
    if (at != std::string::npos) {
      // "run@@V_2" is the default version and is cut to "run"; "run@V_1" has a single '@' and is
      // dropped, since a lookup without a version does not choose it.
      if (name.compare(at, 2, "@@") != 0)
        continue; // a hidden version
      name.resize(at);
    }
    // Must follow the cut at '@', because `nodes` holds plain names. All three conditions are
    // needed: an absolute symbol with a value other than zero, or one whose name is no version, is
    // an ordinary name and stays.
    if (t == 'A' && std::strtoull(value, nullptr, 16) == 0 && nodes.count(name) != 0)
      continue; // a version node
    // For module "m", "m_QXX_run" becomes "run". A name that is just the prefix stays as it is,
    // since cutting it would leave an empty name. If the module also exports a plain "run", the
    // set merges the two.
    const std::string prefix = module + "_QXX_";
    if (!module.empty() && name.size() > prefix.size() &&
        name.compare(0, prefix.size(), prefix) == 0)
      name = name.substr(prefix.size());
    names.insert(name);
  }
  pclose(pipe);
  return names;
}

// Compares the listing of `path` with the oracle; each name must come once.
// The number of names.
std::size_t expect_names_as_nm(const std::string &path, const std::string &module) {
  SCOPED_TRACE(path);
  // Starts at a value that is neither success (0) nor failure (-1), so the check below also fails
  // if the listing stores no result.
  int result = 1;
  const std::vector<std::string> listed = list_names(path.c_str(), &result);
  EXPECT_EQ(result, 0) << vemi_test::take_error() << ": " << detail_now();
  // The set drops repeats and order. Its size is therefore compared with the listing first, to
  // expose a repeated name, and its content with nm afterwards.
  const std::set<std::string> once(listed.begin(), listed.end());
  EXPECT_EQ(once.size(), listed.size()) << "a name listed twice";
  EXPECT_EQ(once, nm_oracle(path, module));
  // An empty listing equals an empty oracle, so a caller that needs proof that names were read
  // must test this count.
  return listed.size();
}

// The directory of the C library the test runs with: the system's library
// directory. Asked of the loader by name, since a sanitizer runtime linked
// into the test intercepts the C library's functions, and their addresses
// then lie in the test itself.
std::string system_library_dir() {
  // RTLD_NOLOAD returns a handle only if the C library is already in the process, so this cannot
  // bring in a second one. The reference it takes is given back by the dlclose below.
  void *libc = dlopen("libc.so.6", RTLD_LAZY | RTLD_NOLOAD);
  if (libc == nullptr)
    return "";
  link_map *map = nullptr;
  // Only an absolute name is accepted, because realpath would resolve a relative one against the
  // working directory.
  const bool known = dlinfo(libc, RTLD_DI_LINKMAP, &map) == 0 && map != nullptr &&
                     map->l_name != nullptr && map->l_name[0] == '/';
  char resolved[PATH_MAX];
  // Done before dlclose, while the handle that `map` was obtained from is still held. Resolving
  // links gives the directory that holds the real file.
  const bool found = known && realpath(map->l_name, resolved) != nullptr;
  dlclose(libc);
  if (!found)
    return "";
  std::string dir = resolved;
  // "/usr/lib/libc.so.6" gives "/usr/lib", without the final slash; callers add their own.
  return dir.substr(0, dir.rfind('/'));
}

bool is_elf(const std::string &path) {
  // A missing or unreadable file counts as no ELF file, which lets callers try names that may not
  // exist.
  FILE *f = std::fopen(path.c_str(), "rb");
  if (f == nullptr)
    return false;
  char magic[4] = {};
  // A file shorter than four bytes fails the count. Library directories can also hold linker
  // scripts, plain text under a .so name, which fail the comparison. The literal is in two pieces
  // because in "\x7fELF" the E would be read as one more hexadecimal digit.
  const bool elf = std::fread(magic, 1, 4, f) == 4 && std::memcmp(magic,
                                                                  "\x7f"
                                                                  "ELF",
                                                                  4) == 0;
  std::fclose(f);
  return elf;
}

// The library directory tests read hundreds of files, the sanitizer build's
// job; under valgrind, whose preload library marks the process, they are
// left out.
bool under_valgrind() {
  const char *preload = std::getenv("LD_PRELOAD");
  return preload != nullptr && std::strstr(preload, "vgpreload") != nullptr;
}

// Compared as a vector, so order and repeated keys count. Reading hands the pairs over as they are
// written: the two malformed interface versions and the empty note appear here too, and only the
// interface check judges the versions.
const std::vector<std::pair<std::string, std::string>> meta_plugin_pairs = {
    {"title", "Metadata fixture"},
    {"interface", "org.vemi.test/3"},
    {"interface", "org.vemi.other/7"},
    {"interface", "org.vemi.bad/3x"},
    {"interface", "org.vemi.huge/2147483648"},
    {"note", ""},
};

} // namespace

// The fixture's constructor leaves a file at the path in VEMI_TEST_MARKER. Inspection, listing and
// a refused open all come before the first stat, so one missing file clears all three. The plain
// open at the end shows that the marker does appear once the module is loaded; without it, a
// constructor that wrote nothing would pass as well.
TEST(Inspection, NothingOfTheModuleRunsUnlessItIsOpened) {
  Library lib;
  TempDir tmp;
  const std::string marker = tmp / "marker";
  vemi_test::ScopedEnv env("VEMI_TEST_MARKER", marker.c_str());
  const std::string path = fixture("meta_plugin");
  struct stat st;

  EXPECT_EQ(inspect(path.c_str()).result, 0);
  EXPECT_FALSE(list_names(path.c_str()).empty());
  // The fixture declares version 3, below the range 4 to 9, so the open has to read the metadata
  // and refuse before the host loads the file.
  qx_dladvise *advise = interface_advice("org.vemi.test", 4, 9);
  EXPECT_EQ(qx_dlopenadvise(path.c_str(), advise), nullptr);
  EXPECT_EQ(vemi_test::take_error(), "can't open the module");
  qx_dladvise_destroy(&advise);
  EXPECT_NE(stat(marker.c_str(), &st), 0) << "the module's constructor ran";

  qx_dlhandle *h = qx_dlopen(path.c_str());
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(stat(marker.c_str(), &st), 0) << "the control: a plain open runs it";
  qx_dlclose(h);
}

TEST(Inspection, FactsThenTheModulesOwnPairs) {
  Library lib;
  const std::string path = fixture("meta_plugin");
  Inspected got = inspect(path.c_str());
  ASSERT_EQ(got.result, 0) << got.error << ": " << got.detail;
  EXPECT_EQ(got.facts, (std::vector<std::pair<std::string, std::string>>{
                           {"file", path}, {"module_name", "meta_plugin"}, {"preloaded", "no"}}));
  EXPECT_EQ(got.metadata, meta_plugin_pairs);
  EXPECT_EQ(got.error, "");

  // Found through the search path and the extension trial as an open would.
  ASSERT_EQ(qx_dladdsearchdir(VEMI_FIXTURE_DIR), 0);
  // The name passed next has no extension, so this advice is what lets the search arrive at the
  // module file.
  qx_dladvise *ext = nullptr;
  ASSERT_EQ(qx_dladvise_init(&ext), 0);
  qx_dladvise_ext(&ext);
  got = inspect("meta_plugin", ext);
  qx_dladvise_destroy(&ext);
  ASSERT_EQ(got.result, 0) << got.error << ": " << got.detail;
  // "file" is the first fact. at() throws on an empty list where operator[] would be undefined.
  EXPECT_EQ(got.facts.at(0).second, std::string(VEMI_FIXTURE_DIR) + "/meta_plugin" QX_MODULE_EXT);
  EXPECT_EQ(got.metadata, meta_plugin_pairs);

  // A module without metadata has facts only.
  got = inspect(fixture("fixture_a").c_str());
  EXPECT_EQ(got.result, 0);
  // The three are file, module_name and preloaded; descriptor and dependency facts come with a
  // descriptor.
  EXPECT_EQ(got.facts.size(), 3u);
  EXPECT_TRUE(got.metadata.empty());
}

TEST(Inspection, ADescriptorIsFollowedToItsFirstRegularFile) {
  Library lib;
  TempDir tmp;
  // The temporary directory holds no module, so the file can be found only by joining libdir and
  // dlname. The dependency list has a leading and a doubled space and must still split into
  // exactly two entries. dep.qa is named but not created: a dependency is reported without having
  // to exist.
  const std::string descriptor =
      tmp.write("meta_plugin" QX_DESCRIPTOR_EXT,
                vemi_test::descriptor_line("dlname", "meta_plugin" QX_MODULE_EXT) +
                    vemi_test::descriptor_line("old_library", "") +
                    vemi_test::descriptor_line("dependency_libs", " -lm  " + tmp / "dep.qa") +
                    "installed=yes\n" + vemi_test::descriptor_line("libdir", VEMI_FIXTURE_DIR));
  Inspected got = inspect(descriptor.c_str());
  ASSERT_EQ(got.result, 0) << got.error << ": " << got.detail;
  EXPECT_EQ(got.facts,
            (std::vector<std::pair<std::string, std::string>>{{"file", fixture("meta_plugin")},
                                                              {"module_name", "meta_plugin"},
                                                              {"preloaded", "no"},
                                                              {"descriptor", descriptor},
                                                              {"dependency", "-lm"},
                                                              {"dependency", tmp / "dep.qa"}}));
  EXPECT_EQ(got.metadata, meta_plugin_pairs);
}

// "libmeta" finds the archive entry made of the library prefix and "meta.", yet the module name
// keeps its "lib", which is why the module-local symbol in the table begins with "libmeta_QXX_".
TEST(Inspection, APreloadedCopyWinsAsInTheOpen) {
  Library lib;
  static int entry_point;
  // Keys and values alternate, and a null pointer closes the list.
  static const char *const pairs[] = {"title", "Preloaded", "interface", "org.vemi.test/3",
                                      nullptr};
  static const qx_dlsymlist table[] = {{"@PROGRAM@", nullptr},
                                       {QX_LIBPREFIX "meta." QX_ARCHIVE_EXT, nullptr},
                                       {"@METADATA@", const_cast<char **>(pairs)},
                                       {"libmeta_QXX_run", &entry_point},
                                       {"run", &entry_point},
                                       {"value", &entry_point},
                                       {"other.a", nullptr},
                                       {"theirs", &entry_point},
                                       {nullptr, nullptr}};
  ASSERT_EQ(qx_dlpreload(table), 0);
  Inspected got = inspect("libmeta");
  ASSERT_EQ(got.result, 0) << got.error << ": " << got.detail;
  EXPECT_EQ(got.facts, (std::vector<std::pair<std::string, std::string>>{
                           {"file", QX_LIBPREFIX "meta." QX_ARCHIVE_EXT},
                           {"module_name", "libmeta"},
                           {"preloaded", "yes"}}));
  EXPECT_EQ(got.metadata, (std::vector<std::pair<std::string, std::string>>{
                              {"title", "Preloaded"}, {"interface", "org.vemi.test/3"}}));
  // Three symbols give two names: "libmeta_QXX_run" and "run" are the same name to a lookup and
  // are listed once. "theirs" stands after the entry for other.a and belongs to that archive.
  EXPECT_EQ(list_names("libmeta"), (std::vector<std::string>{"run", "value"}));

  // The interface check reads the table too: no loader is asked.
  qx_dladvise *fits = interface_advice("org.vemi.test", 3, 3);
  qx_dlhandle *h = qx_dlopenadvise("libmeta", fits);
  EXPECT_NE(h, nullptr) << vemi_test::take_error();
  qx_dladvise *other = interface_advice("org.vemi.test", 4, 4);
  // `h` is still open here, so the refusal also shows that a module already open is not handed out
  // to a request it does not fit.
  EXPECT_EQ(qx_dlopenadvise("libmeta", other), nullptr);
  EXPECT_EQ(vemi_test::take_error(), "can't open the module");
  qx_dladvise_destroy(&fits);
  qx_dladvise_destroy(&other);
  qx_dlclose(h);
}

TEST(Inspection, ErrorsAndTheCallbacksResult) {
  Library lib;
  // A null name opens the program itself in qx_dlopen, but there is no file to inspect for it.
  Inspected got = inspect(nullptr);
  EXPECT_EQ(got.result, -1);
  EXPECT_EQ(got.error, "file not found");
  got = inspect("no_such_module_anywhere");
  EXPECT_EQ(got.result, -1);
  EXPECT_EQ(got.error, "file not found");
  // Here the file is found but cannot be read as a module, so the message differs from the two
  // cases above and the detail carries the reason.
  got = inspect(fixture("not_a_module").c_str());
  EXPECT_EQ(got.result, -1);
  EXPECT_EQ(got.error, "can't open the module");
  EXPECT_NE(got.detail.find("not an ELF file"), std::string::npos) << got.detail;
  int result = 0;
  list_names(fixture("not_a_module").c_str(), &result);
  EXPECT_EQ(result, -1);
  EXPECT_EQ(vemi_test::take_error(), "can't open the module");

  const std::string path = fixture("meta_plugin");
  // The callback counts its calls through `data`. A full pass would make nine, for three facts and
  // six pairs; the fourth returns 7, which must end the pass and come back unchanged as the
  // result.
  int calls = 0;
  EXPECT_EQ(qx_dlinspect(
                path.c_str(), nullptr,
                [](int, const char *, const char *, void *data) {
                  return ++*static_cast<int *>(data) == 4 ? 7 : 0;
                },
                &calls),
            7);
  EXPECT_EQ(calls, 4);
  // Each call returns its own number, so a result of 1 means that the listing stopped after the
  // first name.
  calls = 0;
  EXPECT_EQ(qx_dlforeachsym(
                path.c_str(), nullptr,
                [](const char *, void *data) { return ++*static_cast<int *>(data); }, &calls),
            1);
}

TEST(Inspection, MetadataSurvivesStrip) {
  Library lib;
  TempDir tmp;
  // Strip rewrites its file, so it works on a copy and leaves the fixture to the other tests. The
  // copy keeps the base name, because the module name, and with it the prefix of module-local
  // symbols, comes from the file name.
  const std::string copy = tmp.copy(fixture("meta_plugin"), "meta_plugin" QX_MODULE_EXT);
  ASSERT_EQ(std::system(("strip --strip-all '" + copy + "'").c_str()), 0);
  // grep exits with 0 when it finds the section, so `false` is the wanted outcome: .symtab is
  // gone. The dynamic symbols survive strip, which keeps nm -D usable as the oracle below.
  ASSERT_EQ(std::system(("readelf -S '" + copy + "' | grep -q '\\.symtab'").c_str()) == 0, false);
  Inspected got = inspect(copy.c_str());
  ASSERT_EQ(got.result, 0) << got.error << ": " << got.detail;
  EXPECT_EQ(got.metadata, meta_plugin_pairs);
  expect_names_as_nm(copy, "meta_plugin");
}

// Both ends of the range count. With version 3 declared, 1 to 5 and 3 to 3 open, while 4 to 9 and
// 0 to 2 do not. 2147483648 is one more than INT_MAX, so it is refused as malformed even by the
// widest range.
TEST(Inspection, InterfaceDeclarationsDecideTheOpen) {
  Library lib;
  struct Case {
    const char *what;
    std::string module;
    const char *id;
    int min, max;
    bool opens;
    const char *detail; // a part of the refusal's detail
  } cases[] = {
      {"no metadata", fixture("fixture_a"), "org.vemi.test", 0, 9, false, "declares no metadata"},
      {"other interface", fixture("meta_plugin"), "org.vemi.nope", 0, 9, false,
       "asked for interface org.vemi.nope"},
      {"version below", fixture("meta_plugin"), "org.vemi.test", 4, 9, false, "org.vemi.test/3"},
      {"inside", fixture("meta_plugin"), "org.vemi.test", 1, 5, true, ""},
      {"exactly", fixture("meta_plugin"), "org.vemi.test", 3, 3, true, ""},
      {"above the range", fixture("meta_plugin"), "org.vemi.test", 0, 2, false, "versions 0 to 2"},
      {"two interfaces, one fits", fixture("meta_plugin"), "org.vemi.other", 7, 7, true, ""},
      {"malformed version", fixture("meta_plugin"), "org.vemi.bad", 0, INT_MAX, false,
       "org.vemi.bad/3x (not ID/VERSION)"},
      {"version past INT_MAX", fixture("meta_plugin"), "org.vemi.huge", 0, INT_MAX, false,
       "not ID/VERSION"},
      {"a bare name only the host could find", "libm.so.6", "org.vemi.test", 0, 9, false, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    qx_dladvise *advise = interface_advice(c.id, c.min, c.max);
    qx_dlhandle *h = qx_dlopenadvise(c.module.c_str(), advise);
    // Detail and error are saved at once, since the calls further down can replace them.
    const std::string detail = detail_now();
    const std::string error = vemi_test::take_error();
    if (c.opens) {
      EXPECT_NE(h, nullptr) << error << ": " << detail;
      // Open already: checked again, from the pairs kept with the handle.
      qx_dladvise *wrong = interface_advice(c.id, INT_MAX, INT_MAX);
      // No pair of the fixture declares version INT_MAX, so this must fail although the module is
      // open. The failed open takes no reference, and the single close below is enough.
      EXPECT_EQ(qx_dlopenadvise(c.module.c_str(), wrong), nullptr);
      EXPECT_EQ(vemi_test::take_error(), "can't open the module");
      qx_dladvise_destroy(&wrong);
      qx_dlclose(h);
    } else {
      EXPECT_EQ(h, nullptr);
      EXPECT_EQ(error, "can't open the module");
      // An empty expected part is found in any text, so such a case checks the error alone.
      EXPECT_NE(detail.find(c.detail), std::string::npos) << detail;
    }
    qx_dladvise_destroy(&advise);
  }
}

TEST(Inspection, AModuleOpenWithoutAdviceIsCheckedWhenOpenedAgain) {
  Library lib;
  const std::string path = fixture("meta_plugin");
  // Kept open through both rounds, so that each later open meets an existing handle instead of
  // loading the module anew.
  qx_dlhandle *plain = qx_dlopen(path.c_str());
  ASSERT_NE(plain, nullptr);
  qx_dladvise *fits = interface_advice("org.vemi.test", 3, 3);
  qx_dladvise *misfits = interface_advice("org.vemi.test", 5, 6);
  for (int round = 0; round < 2; ++round) { // the second from the kept pairs
    qx_dlhandle *again = qx_dlopenadvise(path.c_str(), fits);
    EXPECT_EQ(again, plain);
    qx_dlclose(again);
    EXPECT_EQ(qx_dlopenadvise(path.c_str(), misfits), nullptr);
    EXPECT_NE(detail_now().find("org.vemi.test/3"), std::string::npos) << detail_now();
    EXPECT_EQ(vemi_test::take_error(), "can't open the module");
  }
  // Two fitting opens were each closed again and two refused ones added nothing, which leaves the
  // reference of the plain open.
  EXPECT_EQ(qx_dlgetinfo(plain)->ref_count, 1);
  qx_dladvise_destroy(&fits);
  qx_dladvise_destroy(&misfits);
  qx_dlclose(plain);
}

TEST(Inspection, InterfaceAdviceRefusesWhatIsNoRequest) {
  Library lib;
  qx_dladvise *advise = nullptr;
  ASSERT_EQ(qx_dladvise_init(&advise), 0);
  // Each entry breaks one rule: no identifier, an empty one, a minimum below zero, a maximum below
  // the minimum.
  const struct {
    const char *id;
    int min, max;
  } bad[] = {{nullptr, 0, 1}, {"", 0, 1}, {"x", -1, 1}, {"x", 2, 1}};
  for (const auto &b : bad) {
    EXPECT_EQ(qx_dladvise_interface(&advise, b.id, b.min, b.max), 1);
    EXPECT_NE(detail_now(), "");
    EXPECT_EQ(vemi_test::take_error(), "unknown error");
  }
  // The refusals above leave the advice usable: the same object now accepts a proper request.
  EXPECT_EQ(qx_dladvise_interface(&advise, "first", 0, 1), 0);
  EXPECT_EQ(qx_dladvise_interface(&advise, "second", 0, 1), 0); // replaces, frees the first
  qx_dladvise_destroy(&advise);
}

TEST(Inspection, NamesOfTheFixturesAreNmsNames) {
  Library lib;
  // One string serves as the fixture's file name and as the module name whose prefix the oracle
  // strips.
  for (const char *name : {"meta_plugin", "fixture_a", "fixture_b", "vis_global", "hpp_data"})
    EXPECT_GT(expect_names_as_nm(fixture(name), name), 0u);
}

TEST(Inspection, NamesOfTwentyLibrariesOfTheMachineAreNmsNames) {
  if (under_valgrind())
    GTEST_SKIP() << "read under the address sanitizer instead";
  Library lib;
  const std::string dir = system_library_dir();
  ASSERT_FALSE(dir.empty());
  // Holds 36 names although 20 are required, because machines differ in what they have installed.
  // A missing library is passed over without failing the test.
  const char *wanted[] = {
      "libc.so.6",         "libm.so.6",       "libz.so.1",      "libstdc++.so.6",
      "libgcc_s.so.1",     "libpthread.so.0", "libdl.so.2",     "librt.so.1",
      "libresolv.so.2",    "libutil.so.1",    "libanl.so.1",    "libBrokenLocale.so.1",
      "libnss_files.so.2", "libnss_dns.so.2", "libmvec.so.1",   "libc_malloc_debug.so.0",
      "libthread_db.so.1", "libcrypt.so.1",   "libgomp.so.1",   "libatomic.so.1",
      "libquadmath.so.0",  "libasan.so.8",    "libubsan.so.1",  "libtinfo.so.6",
      "libexpat.so.1",     "libssl.so.3",     "libcrypto.so.3", "libffi.so.8",
      "liblzma.so.5",      "libbz2.so.1.0",   "libzstd.so.1",   "libgtest.so",
      "libselinux.so.1",   "libpcre2-8.so.0", "libuuid.so.1",   "libblkid.so.1"};
  int checked = 0;
  for (const char *name : wanted) {
    const std::string path = dir + "/" + name;
    // The ELF test comes first, so a missing file or a linker script does not reach the
    // comparison. These libraries are read with no module prefix to strip.
    if (is_elf(path) && expect_names_as_nm(path, "") > 0)
      ++checked;
  }
  EXPECT_GE(checked, 20) << "libraries with names found";
}

TEST(Inspection, EveryElfSharedObjectOfTheLibraryDirectoryIsRead) {
  if (under_valgrind())
    GTEST_SKIP() << "read under the address sanitizer instead";
  Library lib;
  const std::string dir = system_library_dir();
  ASSERT_FALSE(dir.empty());
  DIR *d = opendir(dir.c_str());
  ASSERT_NE(d, nullptr);
  std::set<std::string> files; // each real file once
  while (dirent *e = readdir(d)) {
    const std::string name = e->d_name;
    // Searched for anywhere in the name, so that versioned names such as "libz.so.1" are taken as
    // well as "libz.so".
    if (name.find(".so") == std::string::npos)
      continue;
    char resolved[PATH_MAX];
    struct stat st;
    const std::string path = dir + "/" + name;
    // Links such as libz.so and libz.so.1 resolve to one path and enter the set once. The regular
    // file test stands before is_elf, which opens the file and could block on a pipe.
    if (realpath(path.c_str(), resolved) != nullptr && stat(resolved, &st) == 0 &&
        S_ISREG(st.st_mode) && is_elf(resolved))
      files.insert(resolved);
  }
  closedir(d);
  ASSERT_GE(files.size(), 20u);
  // The oracles, nm's work, in parallel; the library's listings in turn.
  std::vector<std::string> paths(files.begin(), files.end());
  // How many oracles run ahead of the listing being checked, which bounds the number of nm and
  // objdump processes at one time.
  const std::size_t ahead = 8;
  std::vector<std::future<std::set<std::string>>> running;
  // std::async does not apply default arguments, so the empty module name is passed explicitly.
  for (std::size_t i = 0; i < paths.size() && i < ahead; ++i)
    running.push_back(std::async(std::launch::async, nm_oracle, paths[i], std::string()));
  for (std::size_t i = 0; i < paths.size(); ++i) {
    // Keeps running[i] in step with paths[i]. With 20 files, the loop above starts 0 to 7, round 0
    // adds 8, round 11 adds 19, and later rounds add none.
    if (i + ahead < paths.size())
      running.push_back(std::async(std::launch::async, nm_oracle, paths[i + ahead], std::string()));
    SCOPED_TRACE(paths[i]);
    int result = 1;
    const std::vector<std::string> listed = list_names(paths[i].c_str(), &result);
    EXPECT_EQ(result, 0) << vemi_test::take_error() << ": " << detail_now();
    const std::set<std::string> once(listed.begin(), listed.end());
    EXPECT_EQ(once.size(), listed.size()) << "a name listed twice";
    // get() waits for that file's oracle if it is still at work, and may be called once per
    // future, as it is here.
    EXPECT_EQ(once, running[i].get());
  }
}
