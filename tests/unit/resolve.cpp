// Resolving a name without loading it: the working names of an attempt and
// the places where a descriptor's module is looked for, in their order.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/memory.hpp"
#include "modules/resolve.hpp"
#include "vemi.h"
#include "vemi_test.hpp"

namespace {

// The descriptor values own their strings, so literals have to be copied to the heap. Null becomes
// an empty owner, which stands for a value the descriptor lacks.
vemi::owned_str copy(const char *text) {
  return text != nullptr ? vemi::owned_str(qx__strdup(text)) : vemi::owned_str();
}

// The places of a descriptor in `dir` with these values; the directories
// are written the POSIX way.
std::vector<std::string> places(const char *dir, const char *dlname, const char *old_library,
                                const char *libdir, int installed) {
  using vemi_test::host_name;
  vemi::DescriptorValues values;
  values.dlname = copy(dlname);
  values.old_library = copy(old_library);
  values.libdir = copy(libdir != nullptr ? host_name(libdir).c_str() : nullptr);
  values.installed = installed != 0;
  // A named string, because the walk gets a pointer into it and it has to live until the walk is
  // over.
  const std::string host_dir = dir != nullptr ? host_name(dir) : "";
  std::vector<std::string> seen;
  // Refusing each place by returning false makes the walk go through all of them, so the whole
  // list is seen and the result is false.
  const bool taken = vemi::for_each_module_place(
      dir != nullptr ? host_dir.c_str() : nullptr, values, [&](const vemi::ModulePlace &place) {
        // A preloaded copy is no file and has no path, so it is noted by name; for this kind the
        // place's dlname carries the old library's name.
        if (place.kind == vemi::ModulePlace::Kind::preloaded_copy)
          seen.push_back("preloaded " + std::string(place.dlname));
        else
          seen.push_back(vemi::module_place_path(place).get());
        return false;
      });
  EXPECT_FALSE(taken);
  return seen;
}

// The preloaded copy comes first, then libdir for an installed module or the object directory for
// one that is not, and last the descriptor's own directory. In the first case that gives "m.a",
// "/usr/lib/m.x" and "/d/m.x". A missing value drops its place, and a trailing slash is not
// doubled.
TEST(ModulePlaces, InTheOrderTheyAreTried) {
  const std::string objdir = std::string("/d/") + QX_OBJDIR;
  struct Case {
    const char *dir, *dlname, *old_library, *libdir;
    int installed;
    std::vector<std::string> expected;
  } cases[] = {
      {"/d", "m.x", "m.a", "/usr/lib/", 1, {"preloaded m.a", "/usr/lib/m.x", "/d/m.x"}},
      {"/d/", "m.x", nullptr, "/usr/lib", 0, {objdir + "m.x", "/d/m.x"}},
      {nullptr, "m.x", nullptr, "/usr/lib", 0, {std::string(QX_OBJDIR) + "m.x"}},
      {"/d", "m.x", nullptr, nullptr, 1, {"/d/m.x"}},
      {"/d", nullptr, "m.a", "/usr/lib", 1, {"preloaded m.a"}},
      {nullptr, nullptr, nullptr, nullptr, 1, {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.dir ? c.dir : "(no dir)") +
                 " installed=" + std::to_string(c.installed));
    std::vector<std::string> expected = c.expected;
    for (std::string &place : expected)
      place = vemi_test::host_name(place);
    EXPECT_EQ(places(c.dir, c.dlname, c.old_library, c.libdir, c.installed), expected);
  }
}

// These values yield two places whether or not the module counts as installed, so a count of 1
// shows that accepting the first one stopped the walk.
TEST(ModulePlaces, TheFirstAcceptedEndsTheWalk) {
  vemi::DescriptorValues values;
  values.dlname = copy("m.x");
  values.libdir = copy("/usr/lib");
  int asked = 0;
  EXPECT_TRUE(vemi::for_each_module_place("/d", values, [&](const vemi::ModulePlace &) {
    ++asked;
    return true;
  }));
  EXPECT_EQ(asked, 1);
}

// In the first case the double slash in the directory is reduced to one, the base name keeps its
// extension, and the module name loses it and has "-" and "." turned into "_". An extension passed
// separately is added to the base name but not to the module name.
TEST(WorkingNames, SplitTheAttemptWithoutLoading) {
  struct Case {
    const char *filename, *ext, *dir, *base_name, *module_name;
    bool descriptor;
  } cases[] = {
      {"/a//b/lib-x.1" QX_DESCRIPTOR_EXT, nullptr, "/a/b", "lib-x.1" QX_DESCRIPTOR_EXT, "lib_x_1",
       true},
      {"plain", QX_MODULE_EXT, nullptr, "plain" QX_MODULE_EXT, "plain", false},
      {"noext", nullptr, nullptr, "noext", "noext", false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.filename);
    vemi::WorkingNames names;
    ASSERT_TRUE(vemi::make_working_names(c.filename, c.ext, names));
    EXPECT_EQ(names.has_dir(), c.dir != nullptr);
    if (c.dir != nullptr) {
      EXPECT_STREQ(names.dir.get(), c.dir);
    }
    EXPECT_STREQ(names.base_name, c.base_name);
    EXPECT_STREQ(names.module_name.get(), c.module_name);
    EXPECT_EQ(names.names_descriptor(), c.descriptor);
  }
  vemi::WorkingNames dir_only;
  // A path that ends in its slash leaves no base name, so it fails as a file that was not found.
  EXPECT_FALSE(vemi::make_working_names("/", nullptr, dir_only));
  EXPECT_STREQ(qx_dlerror(), qx__error_string(QX_ERROR_FILE_NOT_FOUND));
}

} // namespace
