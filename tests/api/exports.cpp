// What the shared library exports: the public C interface and nothing else.
#include <gtest/gtest.h>

#include <cstdint>

#include <dlfcn.h>

#include <algorithm>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "vemi.h"

namespace {

// Every name of the public interface (include/vemi.h), by family.
const char *const public_names[] = {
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
    // 1.1
    "qx_dlversion",
    "qx_dlerror_detail",
    "qx_dladvise_now",
    "qx_dladvise_nodelete",
    "qx_dladvise_noload",
    "qx_dladvise_deepbind",
};

const std::set<std::string> &public_set() {
  static const std::set<std::string> names(std::begin(public_names), std::end(public_names));
  return names;
}

// The defined dynamic symbols of the shared library, without version suffixes
// and without the version node itself.
std::vector<std::string> exported_symbols() {
  std::vector<std::string> out;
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
    std::string name = space == std::string::npos ? text : text.substr(space + 1);
    name = name.substr(0, name.find('@'));
    if (!name.empty() && name != "VEMI_1" && name != "VEMI_1.1")
      out.push_back(name);
  }
  EXPECT_EQ(pclose(pipe), 0) << command;
  return out;
}

TEST(Exports, TheTableOfPublicNamesHasNoDuplicates) {
  EXPECT_EQ(public_set().size(), std::size(public_names));
}

TEST(Exports, OnlyPublicNamesAreExported) {
  std::vector<std::string> symbols = exported_symbols();
  // Guards against a table read from nothing: the foundation is always there.
  ASSERT_NE(std::find(symbols.begin(), symbols.end(), "qx_dlerror"), symbols.end())
      << "could not read the symbols of " << VEMI_SHARED_LIBRARY;
  for (const std::string &name : symbols)
    EXPECT_TRUE(public_set().count(name) == 1) << "exported but not public: " << name;
}

TEST(Exports, AllPublicNamesExported) {
  std::vector<std::string> symbols = exported_symbols();
  std::set<std::string> exported(symbols.begin(), symbols.end());
  for (const char *name : public_names)
    EXPECT_TRUE(exported.count(name) == 1) << "public but not exported: " << name;
}

TEST(Exports, AllocDieIsTheSameEntryPointUnderTwoNames) {
  // Compared as addresses read at run time: a compiler may fold a comparison
  // of two distinct declarations to false.
  volatile std::uintptr_t die_address = reinterpret_cast<std::uintptr_t>(&qx__alloc_die);
  volatile std::uintptr_t callback_address =
      reinterpret_cast<std::uintptr_t>(&qx__alloc_die_callback);
  EXPECT_EQ(die_address, callback_address);

  void *library = dlopen(VEMI_SHARED_LIBRARY, RTLD_LAZY | RTLD_NOLOAD);
  ASSERT_NE(library, nullptr) << dlerror();
  void *die = dlsym(library, "qx__alloc_die");
  void *callback = dlsym(library, "qx__alloc_die_callback");
  ASSERT_NE(die, nullptr);
  EXPECT_EQ(die, callback);
  EXPECT_EQ(die, reinterpret_cast<void *>(&qx__alloc_die_callback));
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
