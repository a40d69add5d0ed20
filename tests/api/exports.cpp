// What the shared library exports: the public C interface and nothing else.
//
// The header is the one list of public names: every QX_API declaration of
// include/vemi.h. src/vemi.map gives each its version node, and the shared
// library exports exactly those names, each at its node. A new name goes into
// the header and into the map's newest node; these tests say which of the two
// was forgotten. A DLL has no version nodes: there the names are read from
// its export directory, each found at a place inside the DLL itself.
#include <gtest/gtest.h>

#include <cstdint>

#include <dlfcn.h>

#include <cctype>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "sanitizers.hpp"
#include "vemi.h"

namespace {

// The names of version 1.0, which stay in the node VEMI_1 as they are.
const char *const names_of_1_0[] = {
    // errors
    "qx_dlerror",
    "qx_dladderror",
    "qx_dlseterror",
    "qx__error_string",
    "qx__get_last_error",
    "qx__set_last_error",
    // memory
    "qx__malloc",
    "qx__zalloc",
    "qx__realloc",
    "qx__memdup",
    "qx__strdup",
    "qx__alloc_die_callback",
    "qx__alloc_die",
    // list
    "qx__slist_delete",
    "qx__slist_remove",
    "qx__slist_find",
    "qx__slist_concat",
    "qx__slist_cons",
    "qx__slist_tail",
    "qx__slist_nth",
    "qx__slist_length",
    "qx__slist_reverse",
    "qx__slist_foreach",
    "qx__slist_sort",
    "qx__slist_box",
    "qx__slist_unbox",
    // loaders
    "qx_dlloader_add",
    "qx_dlloader_next",
    "qx_dlloader_get",
    "qx_dlloader_find",
    "qx_dlloader_remove",
    "preopen_QXX_get_vtable",
    "dlopen_QXX_get_vtable",
    // preloaded tables
    "qx_dlpreload",
    "qx_dlpreload_default",
    "qx_dlpreload_open",
    "qx_vemi_QXX_preloaded_symbols",
    // lifecycle, handles, opening, symbols
    "qx_dlinit",
    "qx_dlexit",
    "qx_dlclose",
    "qx_dlmakeresident",
    "qx_dlisresident",
    "qx_dlgetinfo",
    "qx_dlopen",
    "qx_dlopenext",
    "qx_dlopenadvise",
    "qx_dlsym",
    // advice
    "qx_dladvise_init",
    "qx_dladvise_destroy",
    "qx_dladvise_ext",
    "qx_dladvise_resident",
    "qx_dladvise_global",
    "qx_dladvise_local",
    "qx_dladvise_preload",
    // caller data and iteration
    "qx_dlinterface_register",
    "qx_dlinterface_free",
    "qx_dlcaller_set_data",
    "qx_dlcaller_get_data",
    "qx_dlhandle_iterate",
    "qx_dlhandle_fetch",
    "qx_dlhandle_map",
    // search path and enumeration
    "qx_dladdsearchdir",
    "qx_dlinsertsearchdir",
    "qx_dlsetsearchpath",
    "qx_dlgetsearchpath",
    "qx_dlforeachfile",
};

std::string file_text(const std::string &path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The names the header declares with QX_API, in order, repeats kept.
std::vector<std::string> header_names() {
  const std::string header = file_text(VEMI_SOURCE_DIR "/include/vemi.h");
  std::vector<std::string> names;
  // "QX_API <type> name(" or "QX_API extern <type> name[": the first
  // identifier of the declaration that a parenthesis or bracket follows.
  const std::regex declaration(R"((?:^|\n)QX_API\b[^;(\[]*?\b([A-Za-z_]\w*)\s*[(\[])");
  for (std::sregex_iterator it(header.begin(), header.end(), declaration), end; it != end; ++it)
    names.push_back((*it)[1]);
  return names;
}

// The names of each node of the version script, in order, repeats kept.
std::vector<std::pair<std::string, std::string>> map_names() {
  std::string script = file_text(VEMI_SOURCE_DIR "/src/vemi.map");
  script = std::regex_replace(script, std::regex(R"(/\*[\s\S]*?\*/)"), " ");
  std::vector<std::pair<std::string, std::string>> names;
  const std::regex node(R"(([A-Za-z_][\w.]*)\s*\{([^}]*)\})");
  const std::regex global(R"(global\s*:([^:]*?)(?:\blocal\s*:|$))");
  const std::regex name(R"([A-Za-z_]\w*)");
  for (std::sregex_iterator it(script.begin(), script.end(), node), end; it != end; ++it) {
    const std::string body = (*it)[2];
    std::smatch globals;
    if (!std::regex_search(body, globals, global))
      continue;
    const std::string list = globals[1];
    for (std::sregex_iterator n(list.begin(), list.end(), name); n != end; ++n)
      names.emplace_back((*n)[0], (*it)[1]);
  }
  return names;
}

#ifdef _WIN32
// The names of the DLL's export directory, as the library's own reader
// lists them (nodes empty: a DLL has none).
std::map<std::string, std::string> exported_symbols() {
  std::map<std::string, std::string> out;
  EXPECT_EQ(qx_dlinit(), 0);
  EXPECT_EQ(qx_dlforeachsym(
                VEMI_SHARED_LIBRARY, nullptr,
                [](const char *name, void *data) {
                  (*static_cast<std::map<std::string, std::string> *>(data))[name] = "";
                  return 0;
                },
                &out),
            0)
      << qx_dlerror();
  qx_dlexit();
  return out;
}

// The DLL the program runs with, and the bytes of its image in memory.
HMODULE the_library(std::uintptr_t &begin, std::uintptr_t &end) {
  HMODULE library = GetModuleHandleA("libvemi.dll");
  begin = end = reinterpret_cast<std::uintptr_t>(library);
  if (library != nullptr) {
    const auto *dos = reinterpret_cast<const IMAGE_DOS_HEADER *>(library);
    const auto *nt = reinterpret_cast<const IMAGE_NT_HEADERS *>(begin + dos->e_lfanew);
    end = begin + nt->OptionalHeader.SizeOfImage;
  }
  return library;
}
#else
// The defined dynamic symbols of the shared library with their version
// nodes, without the nodes themselves.
std::map<std::string, std::string> exported_symbols() {
  std::map<std::string, std::string> out;
  std::string command = std::string("nm -D --defined-only '") + VEMI_SHARED_LIBRARY + "'";
  FILE *pipe = popen(command.c_str(), "r");
  if (pipe == nullptr)
    return out;
  char line[512];
  while (std::fgets(line, sizeof line, pipe) != nullptr) {
    // "<address> <type> <name>[@@VERSION]"
    std::string text(line);
    text.erase(text.find_last_not_of(" \t\r\n") + 1);
    std::size_t space = text.find_last_of(' ');
    std::string symbol = space == std::string::npos ? text : text.substr(space + 1);
    const std::size_t at = symbol.find('@');
    const std::string name = symbol.substr(0, at);
    const std::string node =
        at == std::string::npos ? "" : symbol.substr(symbol.find_first_not_of('@', at));
    if (!name.empty() && name.rfind("VEMI_", 0) != 0)
      out[name] = node;
  }
  EXPECT_EQ(pclose(pipe), 0) << command;
  return out;
}
#endif

TEST(Exports, TheHeaderAndTheVersionScriptNameEachPublicNameOnce) {
  const std::vector<std::string> declared = header_names();
  // Guards against a list read from nothing: the foundation is always there.
  ASSERT_NE(std::find(declared.begin(), declared.end(), "qx_dlerror"), declared.end())
      << "no QX_API declarations read from " VEMI_SOURCE_DIR "/include/vemi.h";
  std::set<std::string> once;
  for (const std::string &name : declared)
    EXPECT_TRUE(once.insert(name).second) << "declared twice in vemi.h: " << name;

  std::map<std::string, std::string> node_of;
  for (const auto &[name, node] : map_names()) {
    EXPECT_TRUE(node_of.emplace(name, node).second) << "listed twice in vemi.map: " << name;
    EXPECT_TRUE(once.count(name) == 1)
        << "in vemi.map (" << node << ") but not in vemi.h: " << name;
  }
  for (const std::string &name : once)
    EXPECT_TRUE(node_of.count(name) == 1) << "in vemi.h but in no node of vemi.map: " << name;
}

TEST(Exports, TheNamesOf1_0StayInTheFirstNodeAndNewNamesGoInLaterOnes) {
  std::set<std::string> first(std::begin(names_of_1_0), std::end(names_of_1_0));
  EXPECT_EQ(first.size(), std::size(names_of_1_0));
  std::set<std::string> in_first_node;
  for (const auto &[name, node] : map_names()) {
    if (node == "VEMI_1")
      in_first_node.insert(name);
    else
      EXPECT_TRUE(first.count(name) == 0) << name << " of 1.0 moved to " << node;
  }
  EXPECT_EQ(in_first_node, first);
}

TEST(Exports, OnlyPublicNamesAreExported) {
  const std::map<std::string, std::string> symbols = exported_symbols();
  ASSERT_EQ(symbols.count("qx_dlerror"), 1u)
      << "could not read the symbols of " << VEMI_SHARED_LIBRARY;
  const std::vector<std::string> declared = header_names();
  const std::set<std::string> in_header(declared.begin(), declared.end());
  for (const auto &[name, node] : symbols)
    EXPECT_TRUE(in_header.count(name) == 1) << "exported but not public: " << name;
}

TEST(Exports, AllPublicNamesExportedAtTheirNodes) {
  const std::map<std::string, std::string> symbols = exported_symbols();
#ifdef _WIN32
  // No nodes: each name is found in the DLL, at a place inside its image (no
  // forwarder to another DLL).
  std::uintptr_t begin = 0, end = 0;
  HMODULE library = the_library(begin, end);
  ASSERT_NE(library, nullptr);
#endif
  for (const auto &[name, node] : map_names()) {
    const auto exported = symbols.find(name);
    if (exported == symbols.end()) {
      ADD_FAILURE() << "public but not exported: " << name;
      continue;
    }
#ifdef _WIN32
    const auto address = reinterpret_cast<std::uintptr_t>(GetProcAddress(library, name.c_str()));
    EXPECT_TRUE(address >= begin && address < end) << name << " is not found inside the DLL";
#else
    EXPECT_EQ(exported->second, node) << name;
#endif
  }
}

TEST(Exports, AllocDieIsTheSameEntryPointUnderTwoNames) {
  // Compared as addresses read at run time: a compiler may fold a comparison
  // of two distinct declarations to false.
  // (On Windows a program reaches a DLL's function through an import stub
  // of its own for each name: only the DLL's addresses are compared there.)
#ifndef _WIN32
  volatile std::uintptr_t die_address = reinterpret_cast<std::uintptr_t>(&qx__alloc_die);
  volatile std::uintptr_t callback_address =
      reinterpret_cast<std::uintptr_t>(&qx__alloc_die_callback);
  EXPECT_EQ(die_address, callback_address);
#endif

#ifdef _WIN32
  void *library = dlopen("libvemi.dll", RTLD_LAZY | RTLD_NOLOAD);
#else
  void *library = dlopen(VEMI_SHARED_LIBRARY, RTLD_LAZY | RTLD_NOLOAD);
#endif
  ASSERT_NE(library, nullptr) << dlerror();
  void *die = dlsym(library, "qx__alloc_die");
  void *callback = dlsym(library, "qx__alloc_die_callback");
  ASSERT_NE(die, nullptr);
  EXPECT_EQ(die, callback);
#ifndef _WIN32
  EXPECT_EQ(die, reinterpret_cast<void *>(&qx__alloc_die_callback));
#endif
  dlclose(library);
}

} // namespace

TEST(Version, TheRunningLibraryIsTheVersionOfItsHeader) {
  EXPECT_STREQ(qx_dlversion(), QX_VERSION_STRING);
  char expected[32];
  std::snprintf(expected, sizeof expected, "%d.%d.%d", QX_VERSION_MAJOR, QX_VERSION_MINOR,
                QX_VERSION_PATCH);
  EXPECT_STREQ(qx_dlversion(), expected);
  EXPECT_EQ(VEMI_VERSION_MINOR, QX_VERSION_MINOR);
}

// The library is C++ inside, C outside: a C program that links it needs no
// C++ runtime, neither the shared library nor the static one through
// pkg-config --static.
TEST(Exports, TheSharedLibraryNeedsNoCxxRuntime) {
#if defined(VEMI_TEST_ASAN) || defined(VEMI_TEST_TSAN)
  GTEST_SKIP() << "a sanitizer build links the sanitizer's runtime, which needs the C++ one";
#endif
#ifdef _WIN32
  // The DLLs it imports, as qx_dlinspect reads them from its import directory.
  std::vector<std::string> imports;
  ASSERT_EQ(qx_dlinit(), 0);
  ASSERT_EQ(qx_dlinspect(
                VEMI_SHARED_LIBRARY, nullptr,
                [](int kind, const char *key, const char *value, void *data) {
                  if (kind == QX_INSPECT_FACT && std::string(key) == "dependency")
                    static_cast<std::vector<std::string> *>(data)->push_back(value);
                  return 0;
                },
                &imports),
            0);
  qx_dlexit();
  EXPECT_FALSE(imports.empty()) << "no imports read from " << VEMI_SHARED_LIBRARY;
  for (std::string dll : imports) {
    for (char &c : dll)
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(dll.find("libstdc++"), std::string::npos) << dll;
    EXPECT_EQ(dll.find("libgcc_s"), std::string::npos) << dll;
    EXPECT_EQ(dll.find("libwinpthread"), std::string::npos) << dll;
  }
#else
  const std::string command = std::string("readelf -d '") + VEMI_SHARED_LIBRARY + "'";
  FILE *pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  char line[512];
  int needed = 0;
  while (std::fgets(line, sizeof line, pipe) != nullptr) {
    const std::string text(line);
    if (text.find("(NEEDED)") == std::string::npos)
      continue;
    ++needed;
    EXPECT_EQ(text.find("libstdc++"), std::string::npos) << text;
    EXPECT_EQ(text.find("libgcc_s"), std::string::npos) << text;
  }
  EXPECT_EQ(pclose(pipe), 0) << command;
  EXPECT_GT(needed, 0) << "no NEEDED entries read from " << VEMI_SHARED_LIBRARY;
#endif
}
