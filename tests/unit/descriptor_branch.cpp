// Opening the module that a descriptor file describes: the places the module
// is looked for, its dependencies and the user search path around them,
// dependency cycles, deep chains and broken descriptor files.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

#include "handle_list.hpp"
#include "modules/handle_record.hpp"
#include "state.hpp"
#include "vemi.h"
#include "vemi_test.hpp"

using vemi_test::descriptor_line;
using vemi_test::filename_of;
using vemi_test::fixture;
using vemi_test::host_has_loaded;
using vemi_test::host_name;
using vemi_test::open_count;
using vemi_test::pathsep;
using vemi_test::read_file;
using vemi_test::ScopedEnv;
using vemi_test::search_path;
using vemi_test::take_error;
using vemi_test::TempDir;

namespace {

// Both extensions are std::string so that an expression such as "libfoo" + desc_ext joins text
// instead of failing to add two pointers.
const std::string mod_ext = QX_MODULE_EXT;
const std::string desc_ext = QX_DESCRIPTOR_EXT;

// EXPECT_EQ on two `const char *` compares addresses. A check against this result therefore passes
// when the library hands out its own string for the code, not merely an equal text.
const char *message(int code) { return qx__error_string(code); }

// A loader asked before all others that opens nothing and notes, for every
// file name it is offered, the last error pending at that moment.
struct SpyCall {
  std::string filename;
  // Kept as the pointer itself and not copied, so that it can be compared with message(), which
  // also yields a pointer.
  const char *pending;
};
// The loader callbacks are plain functions without an object, so they record into this shared
// list. SpyLoader empties it when it is constructed.
std::vector<SpyCall> spy_calls;

// Returning null declines the file, and the loaders behind this one get their turn; the tests
// still open real modules while the spy is registered. A null file name is stored as "", because a
// std::string cannot be built from null.
qx_module spy_open(qx_user_data, const char *filename, qx_dladvise *) {
  spy_calls.push_back({filename != nullptr ? filename : "", qx__get_last_error()});
  return nullptr;
}
int spy_close(qx_user_data, qx_module) { return 0; }
void *spy_sym(qx_user_data, qx_module, const char *) { return nullptr; }

qx_dlvtable spy_vtable = {"descriptor_spy", nullptr, spy_open, spy_close,          spy_sym,
                          nullptr,          nullptr, nullptr,  QX_DLLOADER_PREPEND};

// Registers the spy for the length of a scope. Copying is deleted because each copy would remove
// the same table once more when destroyed.
class SpyLoader {
public:
  SpyLoader() {
    spy_calls.clear();
    EXPECT_EQ(qx_dlloader_add(&spy_vtable), 0);
  }
  // Removal has to give back the very table that was added, which shows that the spy was still
  // registered at the end of the test.
  ~SpyLoader() { EXPECT_EQ(qx_dlloader_remove(spy_vtable.name), &spy_vtable); }
  SpyLoader(const SpyLoader &) = delete;
  SpyLoader &operator=(const SpyLoader &) = delete;

  // The error pending when `filename` was first offered to the loaders.
  static const char *pending_at(const std::string &filename) {
    // Calls are kept in the order they came, so the first match is the first offer, even if the
    // same file was offered again later. The comparison is by exact text, so `filename` must be
    // spelled as the library spells it.
    for (const SpyCall &call : spy_calls)
      if (call.filename == filename)
        return call.pending;
    return "<never offered>";
  }
};

// Opens the library around each test and checks that no handle outlives it. Counts are compared
// with the number of handles open right after qx_dlinit, so the tests need not assume that this
// number is zero.
class DescriptorBranch : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_EQ(qx_dlinit(), 0);
    baseline_ = open_count();
  }
  void TearDown() override {
    // Counted before qx_dlexit, while the library is still initialised, so that a handle the test
    // forgot is noticed here.
    EXPECT_EQ(open_count(), baseline_) << "handles left open";
    EXPECT_EQ(qx_dlexit(), 0);
  }

  // Copies a fixture module to `name` (relative to `dir`) plus the module
  // extension, and returns its path as the library writes it.
  static std::string module(const TempDir &dir, const std::string &name,
                            const char *from = "fixture_a") {
    return dir.copy(fixture(from), host_name(name) + mod_ext);
  }

  // As members these exist before SetUp runs and last until after TearDown, so both variables are
  // under the test's control during the whole time between qx_dlinit and qx_dlexit.
  ScopedEnv library_path_{QX_LIBRARY_PATH_VAR, nullptr};
  ScopedEnv module_path_{QX_MODULE_PATH_VAR, nullptr};
  int baseline_ = 0;
};

// ---------------------------------------------------------------------------
// Where the module is looked for.

TEST_F(DescriptorBranch, ModuleIsLookedForInTheDocumentedPlaces) {
  // The first three values are indexes into `where` below and must keep its order. `none` is 3,
  // one past its end, and has to be handled before any indexing.
  enum Place { libdir, objdir, descdir, none };
  struct Case {
    const char *installed_line;
    bool in_libdir, in_objdir, in_descdir;
    Place opens;
  };
  const Case cases[] = {
      {"installed=yes\n", true, true, true, libdir},
      {"installed=yes\n", false, true, true, descdir}, // moved next to its descriptor
      {"installed=yes\n", false, true, false, none},   // the build directory is not tried
      {"", true, false, true, libdir},                 // installed unless said otherwise
      {"installed=no\n", true, true, true, objdir},
      {"installed=no\n", true, false, true, descdir}, // the last resort
      {"installed=no\n", true, false, false, none},   // libdir is not used
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << "installed line '" << c.installed_line << "' libdir " << c.in_libdir
                 << " objdir " << c.in_objdir << " descdir " << c.in_descdir);
    TempDir t;
    const std::string where[] = {t / host_name("lib/libfoo-1") + mod_ext,
                                 t / host_name("desc/" QX_OBJDIR "libfoo-1") + mod_ext,
                                 t / host_name("desc/libfoo-1") + mod_ext};
    // The directory is made in every case, so a case without `in_libdir` tests a missing file and
    // not a missing directory.
    t.mkdir("lib");
    if (c.in_libdir)
      module(t, "lib/libfoo-1");
    if (c.in_objdir)
      module(t, std::string("desc/") + QX_OBJDIR + "libfoo-1");
    if (c.in_descdir)
      module(t, "desc/libfoo-1");
    // Just the installed line differs between the cases. With "installed=no" and modules in libdir
    // and next to the descriptor, for example, libdir is passed by and the copy in "desc/" opens.
    const std::string descriptor = t.write(
        "desc/libfoo" + desc_ext, "# libfoo\n" + descriptor_line("dlname", "libfoo-1" + mod_ext) +
                                      descriptor_line("libdir", t / "lib") + c.installed_line);

    qx_dlhandle *h = qx_dlopen(descriptor.c_str());
    // A failed open must leave an error and no handle. The `continue` also keeps `where` from
    // being indexed with `none`.
    if (c.opens == none) {
      EXPECT_EQ(h, nullptr);
      EXPECT_NE(qx_dlerror(), nullptr);
      EXPECT_EQ(open_count(), baseline_);
      continue;
    }
    ASSERT_NE(h, nullptr) << take_error();
    EXPECT_EQ(filename_of(h), where[c.opens]);
    // The name comes from the descriptor "libfoo", not from the module file "libfoo-1".
    EXPECT_STREQ(qx_dlgetinfo(h)->name, "libfoo");
    EXPECT_EQ(qx_dlgetinfo(h)->ref_count, 1);
    EXPECT_EQ(h->dep_count, 0);
    // Places that were tried without success before the right one must not leave their error
    // behind, as in the second case, where libdir holds no module.
    EXPECT_EQ(qx_dlerror(), nullptr);
    EXPECT_EQ(qx_dlclose(h), 0);
    EXPECT_FALSE(host_has_loaded(where[c.opens]));
  }
}

TEST_F(DescriptorBranch, OneTrailingSlashOfLibdirIsDropped) {
  TempDir t;
  module(t, "lib/libfoo-1");
  const std::string descriptor =
      t.write("libfoo" + desc_ext, descriptor_line("dlname", "libfoo-1" + mod_ext) +
                                       descriptor_line("libdir", t / "lib/"));
  qx_dlhandle *h = qx_dlopen(descriptor.c_str());
  ASSERT_NE(h, nullptr) << take_error();
  EXPECT_EQ(filename_of(h), t / host_name("lib/libfoo-1") + mod_ext);
  EXPECT_EQ(qx_dlclose(h), 0);
}

int preloaded_answer() { return 99; }
// The function is listed as "libfoo_QXX_answer", yet the test below asks for plain "answer" and
// gets it. The row of nulls ends the list.
const qx_dlsymlist preloaded_libfoo[] = {
    {"descriptor_test", nullptr},
    {"libfoo.a", nullptr},
    {"libfoo_QXX_answer", reinterpret_cast<void *>(&preloaded_answer)},
    {nullptr, nullptr}};

TEST_F(DescriptorBranch, PreloadedOldLibraryWinsOverTheFile) {
  // The list has to be registered before the descriptor is opened, since that is when the old
  // library is looked up in it.
  ASSERT_EQ(qx_dlpreload(preloaded_libfoo), 0);
  TempDir t;
  // A real module lies ready in libdir as well, so the open would succeed without the preloaded
  // library. The checks below must therefore tell which of the two was taken.
  const std::string file = module(t, "libfoo-1");
  const std::string descriptor =
      t.write("libfoo" + desc_ext, descriptor_line("dlname", "libfoo-1" + mod_ext) +
                                       descriptor_line("old_library", "libfoo.a") +
                                       descriptor_line("libdir", t.path()));
  qx_dlhandle *h = qx_dlopen(descriptor.c_str());
  ASSERT_NE(h, nullptr) << take_error();
  EXPECT_EQ(filename_of(h), "libfoo.a");
  // The handle belongs to the loader for preloaded modules, and its file name is the old library's
  // name without any directory.
  EXPECT_EQ(h->vtable, qx_dlloader_find("qx_preopen"));
  auto *answer = reinterpret_cast<int (*)()>(qx_dlsym(h, "answer"));
  ASSERT_NE(answer, nullptr) << take_error();
  // 99 is the value of preloaded_answer, so the symbol was taken from the list and not from the
  // file.
  EXPECT_EQ(answer(), 99);
  EXPECT_FALSE(host_has_loaded(file));
  EXPECT_EQ(qx_dlclose(h), 0);
}

TEST_F(DescriptorBranch, OldLibraryThatIsNotPreloadedFallsBackToTheFile) {
  // The list holds "libfoo.a" while the descriptor names "libbar.a", so the lookup fails although
  // preloaded symbols are registered. Without a libdir line the module is then found next to its
  // descriptor.
  ASSERT_EQ(qx_dlpreload(preloaded_libfoo), 0);
  TempDir t;
  const std::string file = module(t, "libfoo-1");
  const std::string descriptor =
      t.write("libfoo" + desc_ext, descriptor_line("dlname", "libfoo-1" + mod_ext) +
                                       descriptor_line("old_library", "libbar.a"));
  qx_dlhandle *h = qx_dlopen(descriptor.c_str());
  ASSERT_NE(h, nullptr) << take_error();
  EXPECT_EQ(filename_of(h), file);
  // The failed lookup of the old library is no error once the file has opened.
  EXPECT_EQ(qx_dlerror(), nullptr);
  EXPECT_EQ(qx_dlclose(h), 0);
}

// ---------------------------------------------------------------------------
// Dependencies.

// <t>/libfoo.qa depends on "-L<t>/dep -lbar <t>/abs/baz.qa"; libbar can only
// be found through the -L directory.
struct WithDependencies {
  // An empty `deps` selects the default list; any other text replaces it whole, without a change
  // to the module files that are laid out.
  explicit WithDependencies(const std::string &deps = "") {
    // The main module and baz are copies of the same fixture under different paths, so file names
    // and host_has_loaded can still tell them apart.
    main_file = t.copy(fixture("fixture_a"), "libfoo-1" + mod_ext);
    bar_file = t.copy(fixture("fixture_b"), host_name("dep/libbar") + mod_ext);
    baz_file = t.copy(fixture("fixture_a"), host_name("abs/baz") + mod_ext);
    // This descriptor has no libdir and no dependencies: its module is found in its own directory,
    // "<t>/abs".
    t.write("abs/baz" + desc_ext, descriptor_line("dlname", "baz" + mod_ext));
    descriptor = t.write(
        "libfoo" + desc_ext,
        descriptor_line("dlname", "libfoo-1" + mod_ext) +
            descriptor_line("dependency_libs",
                            deps.empty() ? " -L" + t / "dep" + " -lbar " + t / "abs/baz" + desc_ext
                                         : deps));
  }
  TempDir t;
  std::string main_file, bar_file, baz_file, descriptor;
};

TEST_F(DescriptorBranch, DependenciesOpenLastFirstWithTheDirectoriesSearched) {
  WithDependencies d;
  qx_dlhandle *h = qx_dlopen(d.descriptor.c_str());
  ASSERT_NE(h, nullptr) << take_error();
  EXPECT_EQ(filename_of(h), d.main_file);
  // The list has three tokens, but the -L directory yields no handle and is not counted.
  ASSERT_EQ(h->dep_count, 2);
  ASSERT_NE(h->dep_handles, nullptr);
  // The array follows the order of opening, which runs from the end of the list to its start.
  // Index 0 is therefore baz, the last token, and index 1 is libbar.
  qx_dlhandle *baz = h->dep_handles[0];
  qx_dlhandle *bar = h->dep_handles[1];
  EXPECT_EQ(filename_of(baz), d.baz_file);
  EXPECT_EQ(filename_of(bar), d.bar_file);
  EXPECT_STREQ(qx_dlgetinfo(bar)->name, "libbar");
  // Newest first: the module, then libbar, then baz, which opened first.
  ASSERT_EQ(vemi::state.open_handles, h);
  EXPECT_EQ(h->next, bar);
  EXPECT_EQ(bar->next, baz);
  EXPECT_EQ(qx_dlgetinfo(bar)->ref_count, 1);
  EXPECT_EQ(qx_dlgetinfo(baz)->ref_count, 1);
  // No user search path was set: the -L directory was part of it only while
  // the dependencies opened.
  EXPECT_EQ(search_path(), "<none>");
  EXPECT_EQ(qx_dlerror(), nullptr);

  // The module held the one reference to each dependency, so this single close has to release all
  // three files.
  EXPECT_EQ(qx_dlclose(h), 0);
  EXPECT_EQ(open_count(), baseline_);
  EXPECT_FALSE(host_has_loaded(d.main_file));
  EXPECT_FALSE(host_has_loaded(d.bar_file));
  EXPECT_FALSE(host_has_loaded(d.baz_file));
}

TEST_F(DescriptorBranch, DirectoriesAreAddedBehindAnEarlierSearchPathWhichComesBack) {
  WithDependencies d;
  // A libbar in the directory that was there first is found before the -L one.
  const std::string first_bar = module(d.t, "first/libbar", "fixture_b");
  // While the dependencies open, the search path is this directory followed by "<t>/dep". Both
  // hold a libbar, and the one from the earlier entry must win.
  ASSERT_EQ(qx_dlsetsearchpath((d.t / "first").c_str()), 0);

  qx_dlhandle *h = qx_dlopen(d.descriptor.c_str());
  ASSERT_NE(h, nullptr) << take_error();
  ASSERT_EQ(h->dep_count, 2);
  EXPECT_EQ(filename_of(h->dep_handles[1]), first_bar);
  EXPECT_EQ(search_path(), d.t / "first");
  EXPECT_EQ(qx_dlclose(h), 0);
  EXPECT_FALSE(host_has_loaded(first_bar));
}

TEST_F(DescriptorBranch, DirectoryTokens) {
  struct Case {
    // In the second case the bare switches do not take the next token as their value: no directory
    // is named, libbar stays unfound in "<t>/dep", and the module opens without dependencies.
    const char *what;
    std::string deps; // with @ standing for the test directory and a separator
    int dep_count;
    std::string path_after;
  };
  const Case cases[] = {
      {"-R like -L", " -R@dep -lbar", 1, "<none>"},
      {"bare -L and -R add nothing", " -L -R -lbar", 0, "<none>"},
      {"any white space separates", "\t-L@dep\v-lbar\f\r", 1, "<none>"},
      {"several directories, in order", " -L@nowhere -R@dep -lbar", 1, "<none>"},
      {"only directories", " -L@dep ", 0, "<none>"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    TempDir t;
    auto expand = [&](std::string s) {
      for (std::size_t at; (at = s.find('@')) != std::string::npos;)
        s.replace(at, 1, t / "");
      return s;
    };
    module(t, "libfoo-1");
    const std::string bar = module(t, "dep/libbar", "fixture_b");
    const std::string descriptor =
        t.write("libfoo" + desc_ext, descriptor_line("dlname", "libfoo-1" + mod_ext) +
                                         descriptor_line("dependency_libs", expand(c.deps)));
    qx_dlhandle *h = qx_dlopen(descriptor.c_str());
    ASSERT_NE(h, nullptr) << take_error();
    EXPECT_EQ(h->dep_count, c.dep_count);
    // With no dependency open the array pointer must be null and not an empty allocation.
    if (c.dep_count == 0) {
      EXPECT_EQ(h->dep_handles, nullptr);
    } else {
      EXPECT_EQ(filename_of(h->dep_handles[0]), bar);
    }
    EXPECT_EQ(search_path(), expand(c.path_after));
    EXPECT_EQ(qx_dlclose(h), 0);
    EXPECT_EQ(open_count(), baseline_);
    // The user search path outlives the case, so it is cleared here; otherwise a directory that
    // wrongly stayed on it could help the next case to find libbar.
    ASSERT_EQ(qx_dlsetsearchpath(nullptr), 0);
  }
}

TEST_F(DescriptorBranch, DirectoryThatNormalisesToNothingIsStoredAsGiven) {
  TempDir t;
  module(t, "libfoo-1");
  const std::string bar = module(t, "dep/libbar", "fixture_b");
  const std::string descriptor =
      t.write("libfoo" + desc_ext,
              descriptor_line("dlname", "libfoo-1" + mod_ext) +
                  descriptor_line("dependency_libs", " -L/ -L" + t / "dep" + " -lbar"));
  // Dropping the trailing slash of "/" would leave nothing, so the entry is kept as "/". The
  // search has to go past it to "<t>/dep", where libbar lies.
  qx_dlhandle *h = qx_dlopen(descriptor.c_str());
  ASSERT_NE(h, nullptr) << take_error();
  ASSERT_EQ(h->dep_count, 1);
  EXPECT_EQ(filename_of(h->dep_handles[0]), bar);
  EXPECT_EQ(search_path(), "<none>"); // "/:" + t / "dep" only while libbar opened
  EXPECT_EQ(qx_dlclose(h), 0);
}

TEST_F(DescriptorBranch, DependenciesThatDoNotOpenArePassedOver) {
  WithDependencies d;
  // This file exists but no loader can open it, which is a different failure from a dependency
  // that is not found.
  const std::string broken = d.t.write("broken" + mod_ext, "not a module\n");
  // Five dependencies are listed and one can open: a missing name, the broken file, baz, a missing
  // descriptor and a path that ends in a slash. Baz stands between failures, so a walk in either
  // direction meets one before and after it.
  d.t.write("libfoo" + desc_ext,
            descriptor_line("dlname", "libfoo-1" + mod_ext) +
                descriptor_line("dependency_libs", " -lmissing " + broken + " " + d.t / "abs/baz" +
                                                       desc_ext + " " + d.t / "nowhere" + desc_ext +
                                                       " " + d.t / "x/"));
  // An error pending before the call is what remains after it.
  qx_dlseterror(QX_ERROR_CANNOT_CLOSE);
  qx_dlhandle *h = qx_dlopen(d.descriptor.c_str());
  ASSERT_NE(h, nullptr) << take_error();
  EXPECT_EQ(qx_dlerror(), message(QX_ERROR_CANNOT_CLOSE));
  // The count covers just the dependencies that opened, and the array has no gaps: baz is third in
  // the list but sits at index 0.
  ASSERT_EQ(h->dep_count, 1);
  EXPECT_EQ(filename_of(h->dep_handles[0]), d.baz_file);
  EXPECT_EQ(open_count(), baseline_ + 2);
  EXPECT_EQ(qx_dlclose(h), 0);
  EXPECT_FALSE(host_has_loaded(d.baz_file));
}

TEST_F(DescriptorBranch, NoDependencyOpensLeavesNoArray) {
  // One dependency is a bare name that has to be searched for, the other a full path to a
  // descriptor that does not exist, so both ways of not finding one are taken.
  WithDependencies d(" -lmissing /nonexistent/vemi/dir/baz" + desc_ext);
  qx_dlhandle *h = qx_dlopen(d.descriptor.c_str());
  ASSERT_NE(h, nullptr) << take_error();
  EXPECT_EQ(h->dep_count, 0);
  EXPECT_EQ(h->dep_handles, nullptr);
  EXPECT_EQ(qx_dlerror(), nullptr);
  EXPECT_EQ(qx_dlclose(h), 0);
}

// Dependencies open before the module that needs them. When that module then fails, libbar and baz
// are already open and have to be closed on the way out.
TEST_F(DescriptorBranch, ModuleThatDoesNotOpenClosesItsDependenciesAgain) {
  WithDependencies d;
  d.t.write("libfoo" + desc_ext,
            descriptor_line("dlname", "gone" + mod_ext) +
                descriptor_line("dependency_libs",
                                " -L" + d.t / "dep" + " -lbar " + d.t / "abs/baz" + desc_ext));
  // A path is set beforehand so that its return can be checked on the failing way out too, where
  // "<t>/dep" had been added to it.
  ASSERT_EQ(qx_dlsetsearchpath("/nonexistent/vemi"), 0);
  EXPECT_EQ(qx_dlopen(d.descriptor.c_str()), nullptr);
  EXPECT_NE(qx_dlerror(), nullptr);
  EXPECT_EQ(open_count(), baseline_);
  EXPECT_FALSE(host_has_loaded(d.bar_file));
  EXPECT_FALSE(host_has_loaded(d.baz_file));
  EXPECT_EQ(search_path(), "/nonexistent/vemi");
}

// ---------------------------------------------------------------------------
// Finding the descriptor.

TEST_F(DescriptorBranch, BareNameIsFoundInTheStandardOrder) {
  enum List { user, library_var, module_var };
  for (List list : {user, library_var, module_var}) {
    SCOPED_TRACE(list);
    // The directory without a descriptor comes first in each list, so the search has to go on past
    // a miss.
    TempDir empty, t;
    module(t, std::string(QX_OBJDIR) + "libfoo-1");
    t.write("libfoo" + desc_ext,
            descriptor_line("dlname", "libfoo-1" + mod_ext) + "installed=no\n");
    // The directory given with a trailing '/' still yields '<t>/.libs/'.
    const std::string dirs = empty.path() + pathsep + t.path() + "/";
    // Just the list under test gets the directories; the other variable is passed null. Otherwise
    // a find could not be credited to the right list.
    ScopedEnv library_var_env(QX_LIBRARY_PATH_VAR, list == library_var ? dirs.c_str() : nullptr);
    ScopedEnv module_var_env(QX_MODULE_PATH_VAR, list == module_var ? dirs.c_str() : nullptr);
    if (list == user) {
      ASSERT_EQ(qx_dladdsearchdir(empty.path().c_str()), 0);
      ASSERT_EQ(qx_dladdsearchdir((t.path() + "/").c_str()), 0);
    }

    // The bare name carries neither directory nor extension, so both the extension trial and the
    // directory search are needed to reach "<t>/libfoo" with the descriptor extension.
    qx_dlhandle *h = qx_dlopenext("libfoo");
    ASSERT_NE(h, nullptr) << take_error();
    EXPECT_EQ(filename_of(h), t / host_name(QX_OBJDIR "libfoo-1") + mod_ext);
    EXPECT_STREQ(qx_dlgetinfo(h)->name, "libfoo");
    EXPECT_EQ(qx_dlclose(h), 0);
    // Without this the user path would stay in force for the next turns and hide whether the
    // environment variables are searched.
    ASSERT_EQ(qx_dlsetsearchpath(nullptr), 0);
  }
}

TEST_F(DescriptorBranch, FirstListHoldingTheDescriptorWins) {
  TempDir a, b;
  const std::string in_a = module(a, "libfoo-1");
  const std::string in_b = module(b, "libfoo-1");
  a.write("libfoo" + desc_ext, descriptor_line("dlname", "libfoo-1" + mod_ext));
  b.write("libfoo" + desc_ext, descriptor_line("dlname", "libfoo-1" + mod_ext));
  ScopedEnv env(QX_LIBRARY_PATH_VAR, b.path().c_str());
  // The user path leads to `a` and the library variable to `b`. Both descriptors are complete, so
  // the order of the lists alone decides.
  ASSERT_EQ(qx_dlsetsearchpath(a.path().c_str()), 0);

  qx_dlhandle *h = qx_dlopenext("libfoo");
  ASSERT_NE(h, nullptr) << take_error();
  EXPECT_EQ(filename_of(h), in_a);
  EXPECT_EQ(qx_dlclose(h), 0);

  // With the user path gone the same name is found in `b`, which shows that its descriptor was
  // usable before and lost only because of the order.
  ASSERT_EQ(qx_dlsetsearchpath(nullptr), 0);
  h = qx_dlopenext("libfoo");
  ASSERT_NE(h, nullptr) << take_error();
  EXPECT_EQ(filename_of(h), in_b);
  EXPECT_EQ(qx_dlclose(h), 0);
}

TEST_F(DescriptorBranch, NameWithDirectoryIsReadFromThatPlaceOnly) {
  TempDir here, elsewhere;
  module(elsewhere, "libfoo-1");
  elsewhere.write("libfoo" + desc_ext, descriptor_line("dlname", "libfoo-1" + mod_ext));
  // A usable descriptor of the same name is on the search path. The open of "./libfoo" below must
  // still fail, since a name with a directory is not searched for.
  ASSERT_EQ(qx_dlsetsearchpath(elsewhere.path().c_str()), 0);
  // With a null buffer getcwd allocates the string itself, hence the free at the end.
  char *cwd = getcwd(nullptr, 0);
  ASSERT_NE(cwd, nullptr);
  ASSERT_EQ(chdir(here.path().c_str()), 0);

  EXPECT_EQ(qx_dlopen(("./libfoo" + desc_ext).c_str()), nullptr);
  EXPECT_EQ(qx_dlerror(), message(QX_ERROR_FILE_NOT_FOUND));

  module(here, "libfoo-1");
  here.write("libfoo" + desc_ext, descriptor_line("dlname", "libfoo-1" + mod_ext));
  // The same call succeeds once the files are in place, so the earlier failure is not remembered.
  qx_dlhandle *h = qx_dlopen(("./libfoo" + desc_ext).c_str());
  EXPECT_NE(h, nullptr) << take_error();
  // From the first chdir to the one below, the checks do not return early: an ASSERT that failed
  // here would leave the process in the temporary directory for the tests that follow.
  if (h != nullptr) {
    // The file name keeps the "./" it was asked for by and is not made absolute.
    EXPECT_EQ(filename_of(h), host_name("./libfoo-1") + mod_ext);
    EXPECT_EQ(qx_dlclose(h), 0);
  }
  EXPECT_EQ(chdir(cwd), 0);
  free(cwd);
}

// ---------------------------------------------------------------------------
// A module that is already open.

TEST_F(DescriptorBranch, AlreadyOpenModuleIsHandedOutAndTheNewDependenciesClosed) {
  WithDependencies d;
  d.t.write("libfoo" + desc_ext,
            descriptor_line("dlname", "libfoo-1" + mod_ext) +
                descriptor_line("dependency_libs", " " + d.t / "abs/baz" + desc_ext));
  // Opened by its file name, the module gets a handle with no dependencies, since no descriptor
  // was read.
  qx_dlhandle *plain = qx_dlopen(d.main_file.c_str());
  ASSERT_NE(plain, nullptr) << take_error();

  // The descriptor's dependency baz is opened before the module turns out to be open already. The
  // existing handle is handed out with its count raised to 2, and baz is not attached to it but
  // closed, so one handle remains.
  qx_dlhandle *h = qx_dlopen(d.descriptor.c_str());
  EXPECT_EQ(h, plain);
  EXPECT_EQ(qx_dlgetinfo(plain)->ref_count, 2);
  EXPECT_EQ(plain->dep_count, 0);
  EXPECT_EQ(open_count(), baseline_ + 1);
  EXPECT_FALSE(host_has_loaded(d.baz_file));
  EXPECT_EQ(qx_dlerror(), nullptr);
  // Two opens gave the same handle, so it takes two closes to release it.
  EXPECT_EQ(qx_dlclose(plain), 0);
  EXPECT_EQ(qx_dlclose(plain), 0);
}

TEST_F(DescriptorBranch, SecondOpenOfADescriptorRaisesOnlyTheModulesCount) {
  WithDependencies d;
  qx_dlhandle *first = qx_dlopen(d.descriptor.c_str());
  ASSERT_NE(first, nullptr) << take_error();
  ASSERT_EQ(first->dep_count, 2);
  qx_dlhandle *second = qx_dlopen(d.descriptor.c_str());
  EXPECT_EQ(second, first);
  EXPECT_EQ(qx_dlgetinfo(first)->ref_count, 2);
  // The dependencies must stay at 1 after the second open. The handle releases each of them once,
  // when its own count reaches 0, so a second reference would keep them open for good.
  EXPECT_EQ(qx_dlgetinfo(first->dep_handles[0])->ref_count, 1);
  EXPECT_EQ(qx_dlgetinfo(first->dep_handles[1])->ref_count, 1);
  EXPECT_EQ(open_count(), baseline_ + 3);
  EXPECT_EQ(qx_dlclose(first), 0);
  // The first close only lowers the count from 2 to 1: the module and its two dependencies all
  // stay open.
  EXPECT_EQ(open_count(), baseline_ + 3);
  EXPECT_EQ(qx_dlclose(first), 0);
  EXPECT_EQ(open_count(), baseline_);
}

// ---------------------------------------------------------------------------
// Cycles and depth.

TEST_F(DescriptorBranch, DependencyCyclesAreCut) {
  struct Case {
    // A length of 1 is a descriptor that depends on itself.
    int length;
    bool back_edge_by_link; // the dependency that closes the cycle names a symbolic link
  };
  for (Case c : {Case{1, false}, Case{1, true}, Case{2, false}, Case{2, true}, Case{3, false},
                 Case{3, true}}) {
    SCOPED_TRACE(::testing::Message() << c.length << "-cycle, link " << c.back_edge_by_link);
    // A plain user cannot make a symbolic link on Windows.
    if (c.back_edge_by_link && vemi_test::windows_paths)
      continue;
    TempDir t;
    SpyLoader spy;
    auto desc = [&](int i) { return t / "d" + std::to_string(i) + desc_ext; };
    if (c.back_edge_by_link) {
      // The link gives the first descriptor a second path, so comparing paths as text would not
      // notice that the cycle has closed.
      ASSERT_EQ(symlink(desc(0).c_str(), (t / "link" + desc_ext).c_str()), 0);
    }
    std::vector<std::string> files;
    for (int i = 0; i < c.length; ++i) {
      files.push_back(module(t, "m" + std::to_string(i)));
      const bool closing = i == c.length - 1;
      // For a length of 3, d0 needs d1 and d1 needs d2; for d2 the remainder (2 + 1) % 3 is 0,
      // which leads back to d0, by its own path or by the link.
      const std::string next =
          closing && c.back_edge_by_link ? t / "link" + desc_ext : desc((i + 1) % c.length);
      t.write("d" + std::to_string(i) + desc_ext,
              descriptor_line("dlname", "m" + std::to_string(i) + mod_ext) +
                  descriptor_line("dependency_libs", " " + next));
    }

    qx_dlhandle *h = qx_dlopen(desc(0).c_str());
    ASSERT_NE(h, nullptr) << take_error();
    EXPECT_EQ(qx_dlerror(), nullptr);
    // Follows the chain from the outside in. Level i must hold module m<i> with one dependency,
    // apart from the last, whose request for d0 was refused.
    qx_dlhandle *level = h;
    for (int i = 0; i < c.length; ++i) {
      EXPECT_EQ(filename_of(level), files[i]);
      if (i + 1 < c.length) {
        ASSERT_EQ(level->dep_count, 1);
        level = level->dep_handles[0];
      }
    }
    EXPECT_EQ(level->dep_count, 0);
    EXPECT_EQ(level->dep_handles, nullptr);
    // The innermost request, for the descriptor already being opened, failed
    // with its own message before the innermost module was tried.
    EXPECT_EQ(SpyLoader::pending_at(files.back()), message(QX_ERROR_DEPLIB_NOT_FOUND));
    // Each module is open once: the refused request added no handle.
    EXPECT_EQ(open_count(), baseline_ + c.length);
    EXPECT_EQ(qx_dlclose(h), 0);
    EXPECT_EQ(open_count(), baseline_);
    for (const std::string &file : files)
      EXPECT_FALSE(host_has_loaded(file));
  }
}

TEST_F(DescriptorBranch, SharedDependencyIsNoCycle) {
  // d0 needs d1 and d2, which both need d3.
  TempDir t;
  auto desc = [&](int i) { return t / "d" + std::to_string(i) + desc_ext; };
  const char *deps[] = {" @1 @2", " @3", " @3", ""};
  for (int i = 0; i < 4; ++i) {
    std::string list = deps[i];
    // Each "@" with its digit, two characters, is replaced by the path of that descriptor: " @1
    // @2" becomes the paths of d1 and d2.
    for (std::size_t at; (at = list.find('@')) != std::string::npos;)
      list.replace(at, 2, desc(list[at + 1] - '0'));
    module(t, "m" + std::to_string(i));
    t.write("d" + std::to_string(i) + desc_ext,
            descriptor_line("dlname", "m" + std::to_string(i) + mod_ext) +
                descriptor_line("dependency_libs", list));
  }
  qx_dlhandle *h = qx_dlopen(desc(0).c_str());
  ASSERT_NE(h, nullptr) << take_error();
  ASSERT_EQ(h->dep_count, 2);
  // The last dependency in the list opens first, so d2 is at index 0 and d1 at index 1.
  qx_dlhandle *d2 = h->dep_handles[0], *d1 = h->dep_handles[1];
  ASSERT_EQ(d1->dep_count, 1);
  ASSERT_EQ(d2->dep_count, 1);
  // Both have to share one handle for d3, counted once for each of them. Treating the second
  // request as a cycle would leave one of the two without its dependency.
  EXPECT_EQ(d1->dep_handles[0], d2->dep_handles[0]);
  EXPECT_EQ(filename_of(d1->dep_handles[0]), t / "m3" + mod_ext);
  EXPECT_EQ(qx_dlgetinfo(d1->dep_handles[0])->ref_count, 2);
  EXPECT_EQ(open_count(), baseline_ + 4);
  EXPECT_EQ(qx_dlclose(h), 0);
  EXPECT_EQ(open_count(), baseline_);
}

TEST_F(DescriptorBranch, SelfDependencyByBareNameEndsTheExtensionTrial) {
  TempDir t;
  SpyLoader spy;
  const std::string file = module(t, "libfoo-1");
  // What the extension trial would open next, had it gone on.
  const std::string plain = module(t, "libfoo", "fixture_b");
  // The -L entry puts the descriptor's own directory on the search path, so "-lfoo" becomes
  // "libfoo" and leads back to this same descriptor while it is still being opened.
  const std::string descriptor = t.write(
      "libfoo" + desc_ext, descriptor_line("dlname", "libfoo-1" + mod_ext) +
                               descriptor_line("dependency_libs", " -L" + t.path() + " -lfoo"));
  qx_dlhandle *h = qx_dlopen(descriptor.c_str());
  ASSERT_NE(h, nullptr) << take_error();
  EXPECT_EQ(filename_of(h), file);
  EXPECT_EQ(h->dep_count, 0);
  EXPECT_EQ(h->dep_handles, nullptr);
  // Refusing the inner request has to end the extension trial. Going on would open the plain
  // "libfoo" module as a dependency of its own descriptor.
  EXPECT_FALSE(host_has_loaded(plain));
  EXPECT_EQ(SpyLoader::pending_at(file), message(QX_ERROR_DEPLIB_NOT_FOUND));
  // This says more than the check on the loaded file: the plain module was not even offered to a
  // loader. The std::string makes the comparison one of text and not of addresses.
  EXPECT_EQ(SpyLoader::pending_at(t / "libfoo" + mod_ext), std::string("<never offered>"));
  EXPECT_EQ(qx_dlclose(h), 0);
}

TEST_F(DescriptorBranch, VeryLongDependencyChainIsCutAtTheNestingBound) {
  // Has to be greater than max_descriptor_nesting. A shorter chain would end by itself at its last
  // descriptor and show nothing about the cut.
  constexpr int chain = 3000;
  TempDir t;
  SpyLoader spy;
  const std::string real = module(t, "real");
  for (int i = 0; i < chain; ++i) {
    const std::string n = std::to_string(i);
    // Where a plain user can make no symbolic link (Windows), a copy for each
    // module the bound lets open and for the first behind it, which would
    // open were the chain not cut; the others are never looked for.
    if (!vemi_test::windows_paths) {
      // All links lead to one file, yet the count of handles checked below shows that each path
      // gets a handle of its own.
      ASSERT_EQ(symlink(real.c_str(), (t / "m" + n + mod_ext).c_str()), 0);
    } else if (i <= vemi::max_descriptor_nesting) {
      module(t, "m" + n);
    }
    std::string content = descriptor_line("dlname", "m" + n + mod_ext);
    // The last descriptor names no dependency, so the chain is finite and has no cycle: the
    // nesting bound is the one thing that can cut it.
    if (i + 1 < chain)
      content +=
          descriptor_line("dependency_libs", " " + t / "d" + std::to_string(i + 1) + desc_ext);
    t.write("d" + n + desc_ext, content);
  }

  qx_dlhandle *h = qx_dlopen((t / "d0" + desc_ext).c_str());
  ASSERT_NE(h, nullptr) << take_error();
  EXPECT_EQ(qx_dlerror(), nullptr);
  // Starts at 1 for `h` itself and goes up by one for each dependency that is followed.
  int levels = 1;
  qx_dlhandle *level = h;
  while (level->dep_count == 1) {
    level = level->dep_handles[0];
    ++levels;
  }
  EXPECT_EQ(level->dep_count, 0);
  EXPECT_EQ(levels, vemi::max_descriptor_nesting);
  EXPECT_EQ(open_count(), baseline_ + vemi::max_descriptor_nesting);
  // Modules are numbered from 0, so the innermost of `levels` modules is m<levels - 1>. It opens
  // although its own dependency was refused.
  const std::string deepest = t / "m" + std::to_string(levels - 1) + mod_ext;
  EXPECT_EQ(filename_of(level), deepest);
  EXPECT_EQ(SpyLoader::pending_at(deepest), message(QX_ERROR_DEPLIB_NOT_FOUND));
  // The counter must be back at 0 after the open, or later opens would have fewer levels left.
  EXPECT_EQ(vemi::state.descriptor_nesting, 0);

  EXPECT_EQ(qx_dlclose(h), 0);
  EXPECT_EQ(open_count(), baseline_);
  EXPECT_FALSE(host_has_loaded(real));
}

// ---------------------------------------------------------------------------
// Broken descriptors.

TEST_F(DescriptorBranch, BrokenDescriptorsFailWithAReasonAndLeaveNothing) {
  // The bytes of a real module serve as the text of a descriptor, so the reader meets long runs of
  // data that are not lines of text.
  const std::string binary = read_file(fixture("fixture_a"));
  const std::string megabyte(1 << 20, 'x');
  // A descriptor that cannot be read or names no module ends the open with
  // "can't open the module" (the extension trial stops there); one whose
  // module is in none of its places, or that is no file, says "file not
  // found", and the extension trial goes on to the module file.
  const int cannot = QX_ERROR_CANNOT_OPEN, absent = QX_ERROR_FILE_NOT_FOUND;
  struct Case {
    const char *what;
    std::string content;
    bool is_directory;
    int error;
  };
  const Case cases[] = {
      {"empty", "", false, cannot},
      {"only comments", "# nothing\n\n#" + descriptor_line("dlname", "libfoo-1" + mod_ext), false,
       cannot},
      {"binary", binary, false, cannot},
      {"value without quotes", "dlname=libfoo-1" + mod_ext + "\n", false, cannot},
      {"value with only an opening quote", "dlname='libfoo-1" + mod_ext + "\n", false, cannot},
      {"NUL inside a value", std::string("dlname='lib") + '\0' + "foo-1" + mod_ext + "'\n", false,
       cannot},
      {"no dlname, old library not preloaded", descriptor_line("old_library", "libfoo.a"), false,
       cannot},
      {"key behind a blank", " " + descriptor_line("dlname", "libfoo-1" + mod_ext), false, cannot},
      // Not a regular file: named, it cannot open; found by a search, it is
      // passed over like a missing one.
      {"a directory", "", true, cannot},
      {"dlname of a missing file", descriptor_line("dlname", "missing" + mod_ext), false, absent},
      {"dlname of a megabyte", descriptor_line("dlname", megabyte), false, absent},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    TempDir t;
    const std::string file = module(t, "libfoo-1");
    // This is the file the extension trial reaches after the descriptor, so whether it opens tells
    // if the trial stopped or went on.
    const std::string plain = module(t, "libfoo", "fixture_b");
    const std::string descriptor =
        c.is_directory ? t.mkdir("libfoo" + desc_ext) : t.write("libfoo" + desc_ext, c.content);
    // The path leads nowhere, so it cannot help a broken descriptor, and its text can be checked
    // after the failed open.
    ASSERT_EQ(qx_dlsetsearchpath("/nonexistent/vemi"), 0);

    EXPECT_EQ(qx_dlopen(descriptor.c_str()), nullptr);
    EXPECT_EQ(qx_dlerror(), message(c.error));
    EXPECT_EQ(open_count(), baseline_);
    EXPECT_EQ(search_path(), "/nonexistent/vemi");
    EXPECT_FALSE(host_has_loaded(file));

    // With the extension trial, by full name and by bare name.
    qx_dlhandle *h = qx_dlopenext((t / "libfoo").c_str());
    if (c.error == absent) {
      ASSERT_NE(h, nullptr) << take_error();
      EXPECT_EQ(filename_of(h), plain);
      EXPECT_EQ(qx_dlclose(h), 0);
    } else {
      EXPECT_EQ(h, nullptr);
      EXPECT_EQ(qx_dlerror(), message(cannot));
    }
    ASSERT_EQ(qx_dladdsearchdir(t.path().c_str()), 0);
    h = qx_dlopenext("libfoo");
    // The directory case changes sides here. Named by its path it was an error above, but the
    // search for a bare name passes over it, and the plain module opens.
    if (c.error == absent || c.is_directory) {
      ASSERT_NE(h, nullptr) << take_error();
      EXPECT_EQ(filename_of(h), plain);
      EXPECT_EQ(qx_dlclose(h), 0);
    } else {
      EXPECT_EQ(h, nullptr);
      EXPECT_EQ(qx_dlerror(), message(cannot));
    }
    EXPECT_EQ(open_count(), baseline_);
  }
}

TEST_F(DescriptorBranch, CrLfLineEndsKeepTheValuesButNotTheInstalledLine) {
  TempDir t;
  const std::string next_to_it = module(t, "libfoo-1");
  // A second copy lies in the build directory, where "installed=no" would lead. The copy that
  // opens therefore tells how the installed line was read.
  module(t, std::string(QX_OBJDIR) + "libfoo-1");
  // The dlname value ends at its closing quote, so the carriage return behind it is not part of
  // the file name.
  const std::string descriptor = t.write(
      "libfoo" + desc_ext, "# libfoo\r\ndlname='libfoo-1" + mod_ext + "'\r\ninstalled=no\r\n");
  qx_dlhandle *h = qx_dlopen(descriptor.c_str());
  ASSERT_NE(h, nullptr) << take_error();
  // "installed=no\r\n" is no installed line: the module counts as installed.
  EXPECT_EQ(filename_of(h), next_to_it);
  EXPECT_EQ(qx_dlclose(h), 0);
}

// A megabyte comment is read past; a value of up to 1 MiB is read whole, and
// a longer one makes the descriptor unreadable.
TEST_F(DescriptorBranch, MegabyteLinesAreReadWhole) {
  TempDir t;
  const std::string file = module(t, "libfoo-1");
  const std::string megabyte(1 << 20, 'x');
  for (std::size_t extra : {0u, 1u}) {
    // Besides the x's the value holds one blank, the directory and one separator, which is why the
    // directory's length and 2 are taken off. For a directory of 10 characters and `extra` 0 that
    // leaves 1048564 x's, and 1 + 10 + 1 + 1048564 is 1048576.
    SCOPED_TRACE(extra);
    // " <dir>/xxx...": the value between the quotes is 1 MiB plus `extra`.
    const std::string dependency = t / std::string((1 << 20) + extra - t.path().size() - 2, 'x');
    const std::string descriptor =
        t.write("libfoo" + desc_ext, "#" + megabyte + "\n" +
                                         descriptor_line("dlname", "libfoo-1" + mod_ext) +
                                         descriptor_line("dependency_libs", " " + dependency));
    qx_dlhandle *h = qx_dlopen(descriptor.c_str());
    if (extra == 0) {
      ASSERT_NE(h, nullptr) << take_error();
      EXPECT_EQ(filename_of(h), file);
      // The value was read whole, but no file has that name. The dependency is passed over like
      // any other that does not open.
      EXPECT_EQ(h->dep_count, 0);
      EXPECT_EQ(qx_dlclose(h), 0);
    } else {
      // One byte more fails the whole open, although the dlname line before it was read. The
      // comment line is longer than the bound in both turns and does no harm.
      EXPECT_EQ(h, nullptr);
      EXPECT_EQ(qx_dlerror(), message(QX_ERROR_BUFFER_OVERFLOW));
    }
  }
}

TEST_F(DescriptorBranch, MissingDescriptorIsFileNotFound) {
  TempDir t;
  EXPECT_EQ(qx_dlopen((t / "libfoo" + desc_ext).c_str()), nullptr);
  EXPECT_EQ(qx_dlerror(), message(QX_ERROR_FILE_NOT_FOUND));
  // Now the directory is on the search path but holds no descriptor. A search without a find must
  // give the same error as a full path to a missing file.
  ASSERT_EQ(qx_dlsetsearchpath(t.path().c_str()), 0);
  EXPECT_EQ(qx_dlopen(("libfoo" + desc_ext).c_str()), nullptr);
  EXPECT_EQ(qx_dlerror(), message(QX_ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(open_count(), baseline_);
}

} // namespace
