// Where an open looks: the preloaded check, the search directories in their
// order, the environment read afresh, and the first readable candidate
// ending the search.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "vemi.h"
#include "vemi_test.hpp"

#include "sanitizers.hpp"

// The file-system probe: while armed, records every access(), stat(),
// open() and fopen() that reaches the program, the library's included. Left out under
// ThreadSanitizer, whose own interceptors for these sit in the executable,
// and on Windows, whose library makes its file calls in the host's wide
// interface, which a program cannot replace (VEMI_TEST_NO_FILE_PROBE).
namespace probe {
bool armed = false;
std::vector<std::string> calls;

struct Armed {
  Armed() {
    calls.clear();
    armed = true;
  }
  ~Armed() { armed = false; }
};
} // namespace probe

#if !defined(VEMI_TEST_TSAN) && !defined(VEMI_TEST_NO_FILE_PROBE)
extern "C" int access(const char *path, int mode) noexcept {
  using real_fn = int(const char *, int) noexcept;
  static auto *real = reinterpret_cast<real_fn *>(dlsym(RTLD_NEXT, "access"));
  if (probe::armed)
    probe::calls.push_back(std::string("access ") + path);
  return real(path, mode);
}

extern "C" int stat(const char *path, struct stat *info) noexcept {
  using real_fn = int(const char *, struct stat *) noexcept;
  static auto *real = reinterpret_cast<real_fn *>(dlsym(RTLD_NEXT, "stat"));
  if (probe::armed)
    probe::calls.push_back(std::string("stat ") + path);
  return real(path, info);
}

extern "C" int open(const char *path, int flags, ...) {
  using real_fn = int(const char *, int, ...);
  static auto *real = reinterpret_cast<real_fn *>(dlsym(RTLD_NEXT, "open"));
  mode_t mode = 0;
  if ((flags & O_CREAT) != 0) {
    va_list args;
    va_start(args, flags);
    mode = static_cast<mode_t>(va_arg(args, unsigned));
    va_end(args);
  }
  if (probe::armed)
    probe::calls.push_back(std::string("open ") + path);
  return real(path, flags, mode);
}

extern "C" FILE *fopen(const char *path, const char *mode) {
  using real_fn = FILE *(const char *, const char *);
  static auto *real = reinterpret_cast<real_fn *>(dlsym(RTLD_NEXT, "fopen"));
  if (probe::armed)
    probe::calls.push_back(std::string("fopen ") + path);
  return real(path, mode);
}
#define SKIP_WITHOUT_PROBE()
#else
#define SKIP_WITHOUT_PROBE()                                                                       \
  GTEST_SKIP() << "no file-system probe under ThreadSanitizer or on Windows"
#endif

namespace {

using vemi_test::filename_of;
using vemi_test::fixture;
using vemi_test::host_has_loaded;
using vemi_test::ScopedEnv;
using vemi_test::take_error;
using vemi_test::TempDir;

const std::string ext = QX_MODULE_EXT;
const std::string file_not_found = "file not found";
const bool empty_libprefix = std::strlen(QX_LIBPREFIX) == 0;

std::string str(const char *text) { return text != nullptr ? text : "<null>"; }

class OpenSearch : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_EQ(qx_dlinit(), 0);
    qx_dlerror();
  }
  void TearDown() override { EXPECT_EQ(qx_dlexit(), 0); }

  // Neither variable leaks in from the environment of the test run.
  ScopedEnv library_path_{QX_LIBRARY_PATH_VAR, nullptr};
  ScopedEnv module_path_{QX_MODULE_PATH_VAR, nullptr};
};

TEST_F(OpenSearch, ModuleInTheLibraryPathVariableOpensUnderTheComposedName) {
  TempDir dir;
  dir.copy(fixture("fixture_a"), "foo" + ext);
  // The list is normalised: a missing directory first, a doubled '/' at the end.
  ScopedEnv env(QX_LIBRARY_PATH_VAR,
                ("/nonexistent-vemi-dir" + vemi_test::pathsep + dir.path() + "//").c_str());
  qx_dlhandle *h = qx_dlopen(("foo" + ext).c_str());
  ASSERT_NE(h, nullptr) << take_error();
  EXPECT_EQ(filename_of(h), dir / ("foo" + ext));
  EXPECT_EQ(str(qx_dlgetinfo(h)->name), "foo");
  // The extension trial arrives at the same composed name: the same handle.
  EXPECT_EQ(qx_dlopenext("foo"), h);
  EXPECT_EQ(qx_dlgetinfo(h)->ref_count, 2);
}

TEST_F(OpenSearch, ListsAreSearchedInTheStandardOrder) {
  TempDir user, library, module;
  for (const TempDir *d : {&user, &library, &module})
    d->copy(fixture("fixture_a"), "foo" + ext);
  ASSERT_EQ(qx_dlsetsearchpath(user.path().c_str()), 0);
  ScopedEnv lib(QX_LIBRARY_PATH_VAR, library.path().c_str());
  ScopedEnv mod(QX_MODULE_PATH_VAR, module.path().c_str());
  const std::string name = "foo" + ext;

  qx_dlhandle *h = qx_dlopen(name.c_str());
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(filename_of(h), user / name);
  EXPECT_EQ(qx_dlclose(h), 0);

  ASSERT_EQ(qx_dlsetsearchpath(nullptr), 0);
  h = qx_dlopen(name.c_str());
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(filename_of(h), library / name);
  EXPECT_EQ(qx_dlclose(h), 0);

  unsetenv(QX_LIBRARY_PATH_VAR);
  h = qx_dlopen(name.c_str());
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(filename_of(h), module / name);
  EXPECT_EQ(qx_dlclose(h), 0);
}

TEST_F(OpenSearch, EnvironmentChangesBetweenOpensChangeWhereTheNextOneLooks) {
  TempDir first, second;
  first.copy(fixture("fixture_a"), "foo" + ext);
  second.copy(fixture("fixture_b"), "foo" + ext);
  const std::string name = "foo" + ext;
  {
    ScopedEnv env(QX_LIBRARY_PATH_VAR, first.path().c_str());
    qx_dlhandle *h = qx_dlopen(name.c_str());
    ASSERT_NE(h, nullptr) << take_error();
    EXPECT_EQ(filename_of(h), first / name);
    EXPECT_EQ(qx_dlsym(h, "fixture_b_only"), nullptr);
    EXPECT_EQ(qx_dlclose(h), 0);
  }
  {
    ScopedEnv env(QX_LIBRARY_PATH_VAR, second.path().c_str());
    qx_dlhandle *h = qx_dlopen(name.c_str());
    ASSERT_NE(h, nullptr) << take_error();
    EXPECT_EQ(filename_of(h), second / name);
    EXPECT_NE(qx_dlsym(h, "fixture_b_only"), nullptr);
    EXPECT_EQ(qx_dlclose(h), 0);
  }
  // Unset again: found nowhere.
  EXPECT_EQ(qx_dlopen(name.c_str()), nullptr);
  EXPECT_EQ(take_error(), file_not_found);
}

// The search ends at the first readable candidate, whether or not it opens.
// The host fails on it, the preloaded-symbol loader is asked last and leaves
// "file not found". A directory of that name is no candidate: the search
// goes on past it.
TEST_F(OpenSearch, FirstReadableCandidateEndsTheSearchEvenWhenItDoesNotOpen) {
  const std::string name = "foo" + ext;
  const std::string not_a_module = std::string(VEMI_FIXTURE_DIR) + "/not_a_module" + ext;
  for (bool as_directory : {false, true}) {
    SCOPED_TRACE(as_directory ? "a directory" : "a file that is no module");
    TempDir bad, good;
    if (as_directory)
      bad.mkdir(name);
    else
      bad.copy(not_a_module, name);
    const std::string good_file = good.copy(fixture("fixture_a"), name);
    ASSERT_EQ(qx_dlsetsearchpath(bad.path().c_str()), 0);
    ScopedEnv mod(QX_MODULE_PATH_VAR, good.path().c_str());

    if (as_directory) {
      qx_dlhandle *h = qx_dlopen(name.c_str());
      ASSERT_NE(h, nullptr) << take_error();
      EXPECT_EQ(filename_of(h), good_file);
      EXPECT_EQ(qx_dlopenext("foo"), h);
      EXPECT_EQ(qx_dlclose(h), 0);
      EXPECT_EQ(qx_dlclose(h), 0);
      EXPECT_EQ(take_error(), "");
      continue;
    }
    // The host's refusal of the file found first is the message.
    const std::string refused = bad / name;
    EXPECT_EQ(qx_dlopen(name.c_str()), nullptr);
    EXPECT_EQ(take_error().rfind(refused + ": ", 0), 0u);
    EXPECT_EQ(qx_dlopenext("foo"), nullptr);
    EXPECT_EQ(take_error().rfind(refused + ": ", 0), 0u);
    EXPECT_FALSE(host_has_loaded(good_file));

    ASSERT_EQ(qx_dlsetsearchpath(nullptr), 0);
    qx_dlhandle *h = qx_dlopen(name.c_str());
    ASSERT_NE(h, nullptr) << take_error();
    EXPECT_EQ(filename_of(h), good_file);
    EXPECT_EQ(qx_dlclose(h), 0);
  }
}

TEST_F(OpenSearch, UnsetAndEmptyListsAreSkipped) {
  TempDir dir;
  dir.copy(fixture("fixture_a"), "foo" + ext);
  const std::string name = "foo" + ext;
  // Set but empty, or empty once normalised: the search of that list finds
  // nothing, and a later list still does. Success leaves no trace of it.
  for (const char *empty : {"", "/", ":"}) {
    SCOPED_TRACE(std::string("'") + empty + "'");
    ASSERT_EQ(qx_dlsetsearchpath(empty), 0);
    ScopedEnv lib(QX_LIBRARY_PATH_VAR, empty);
    ScopedEnv mod(QX_MODULE_PATH_VAR, dir.path().c_str());
    qx_dlhandle *h = qx_dlopen(name.c_str());
    ASSERT_NE(h, nullptr) << take_error();
    EXPECT_EQ(filename_of(h), dir / name);
    EXPECT_EQ(qx_dlerror(), nullptr);
    EXPECT_EQ(qx_dlclose(h), 0);
  }
  // Everything unset or empty, nothing found: the loaders get the bare name
  // and the last one asked says "file not found".
  for (const char *value : {static_cast<const char *>(nullptr), ""}) {
    SCOPED_TRACE(value == nullptr ? "unset" : "empty");
    ScopedEnv lib(QX_LIBRARY_PATH_VAR, value);
    ScopedEnv mod(QX_MODULE_PATH_VAR, value);
    EXPECT_EQ(qx_dlopen(name.c_str()), nullptr);
    EXPECT_EQ(take_error(), file_not_found);
    EXPECT_EQ(qx_dlopenext("foo"), nullptr);
    EXPECT_EQ(take_error(), file_not_found);
  }
}

int foo_bar = 5;
const qx_dlsymlist foo_table[] = {
    {"@PROGRAM@", nullptr}, {"foo.a", nullptr}, {"foo_QXX_bar", &foo_bar}, {nullptr, nullptr}};

// Search directories hold real files under every name the tests ask for, so
// that a search that ran would find them.
class PreloadedCheck : public OpenSearch {
protected:
  void SetUp() override {
    OpenSearch::SetUp();
    ASSERT_EQ(qx_dlpreload(foo_table), 0);
    for (const std::string &file : {std::string("foo"), "foo" + ext, "libfoo" + ext})
      dir_.copy(fixture("fixture_a"), file);
    ASSERT_EQ(qx_dlsetsearchpath(dir_.path().c_str()), 0);
  }
  TempDir dir_;
};

TEST_F(PreloadedCheck, BareNameIsServedFromTheTableWithoutTouchingTheFileSystem) {
  SKIP_WITHOUT_PROBE();
  qx_dlhandle *h = nullptr;
  {
    probe::Armed watch;
    h = qx_dlopen("foo");
    EXPECT_EQ(qx_dlopen(("foo" + ext).c_str()), h);
    EXPECT_EQ(qx_dlopenext("foo"), h);
    EXPECT_TRUE(probe::calls.empty()) << probe::calls.front();
  }
  ASSERT_NE(h, nullptr) << take_error();
  EXPECT_EQ(filename_of(h), "foo.a");
  EXPECT_EQ(str(qx_dlgetinfo(h)->name), "foo");
  EXPECT_EQ(qx_dlgetinfo(h)->ref_count, 3);
  EXPECT_EQ(qx_dlsym(h, "bar"), &foo_bar);
  EXPECT_EQ(qx_dlerror(), nullptr);
  EXPECT_FALSE(host_has_loaded(dir_ / "foo"));
}

// With the empty library prefix, 'libfoo' and 'foo' name the same archive.
TEST_F(PreloadedCheck, LibPrefixIsDroppedForTheArchiveNameUnderTheEmptyLibraryPrefix) {
  SKIP_WITHOUT_PROBE();
  if (!empty_libprefix)
    GTEST_SKIP() << "holds where the library prefix is empty (the reference profile)";
  qx_dlhandle *foo = qx_dlopen("foo");
  ASSERT_NE(foo, nullptr);
  probe::Armed watch;
  EXPECT_EQ(qx_dlopen(("libfoo" + ext).c_str()), foo);
  EXPECT_EQ(qx_dlopenext("libfoo"), foo);
  EXPECT_TRUE(probe::calls.empty()) << probe::calls.front();
  EXPECT_EQ(qx_dlgetinfo(foo)->ref_count, 3);
}

// With a library prefix, 'libfoo' asks the table for that prefix + "foo.a",
// which this table lacks: the module file is searched and opened.
TEST_F(PreloadedCheck, LibPrefixIsKeptForTheArchiveNameUnderANonEmptyLibraryPrefix) {
  if (empty_libprefix)
    GTEST_SKIP() << "holds where the library prefix is not empty (the native profile)";
  qx_dlhandle *h = qx_dlopen(("libfoo" + ext).c_str());
  ASSERT_NE(h, nullptr) << take_error();
  EXPECT_EQ(filename_of(h), dir_ / ("libfoo" + ext));
  EXPECT_TRUE(host_has_loaded(dir_ / ("libfoo" + ext)));
}

TEST_F(PreloadedCheck, NameWithDirectoryPartSkipsTheTable) {
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(chdir(dir_.path().c_str()), 0);
  for (const std::string &name : {"./libfoo" + ext, std::string("./foo")}) {
    SCOPED_TRACE(name);
    qx_dlhandle *h = qx_dlopen(name.c_str());
    ASSERT_NE(h, nullptr) << take_error();
    EXPECT_EQ(filename_of(h), name);
    EXPECT_EQ(qx_dlsym(h, "bar"), nullptr);
    EXPECT_NE(qx_dlsym(h, "answer"), nullptr) << take_error(); // a real fixture
  }
  ASSERT_EQ(chdir(cwd), 0);
}

TEST_F(PreloadedCheck, PreloadOnlyStopsAfterTheTable) {
  SKIP_WITHOUT_PROBE();
  qx_dladvise *only = nullptr, *only_ext = nullptr;
  ASSERT_EQ(qx_dladvise_init(&only), 0);
  ASSERT_EQ(qx_dladvise_preload(&only), 0);
  ASSERT_EQ(qx_dladvise_init(&only_ext), 0);
  ASSERT_EQ(qx_dladvise_preload(&only_ext), 0);
  ASSERT_EQ(qx_dladvise_ext(&only_ext), 0);
  // A file and a descriptor of this name lie in the search path.
  dir_.copy(fixture("fixture_a"), "bar" + ext);
  dir_.write(std::string("bar") + QX_DESCRIPTOR_EXT,
             "dlname='bar" + ext + "'\nlibdir='" + dir_.path() + "'\n");
  {
    probe::Armed watch;
    EXPECT_EQ(qx_dlopenadvise(("bar" + ext).c_str(), only), nullptr);
    EXPECT_EQ(qx_dlopenadvise((std::string("bar") + QX_DESCRIPTOR_EXT).c_str(), only), nullptr);
    EXPECT_EQ(qx_dlopenadvise("bar", only_ext), nullptr);
    EXPECT_EQ(take_error(), file_not_found);
    // What the table holds still opens.
    qx_dlhandle *h = qx_dlopenadvise("foo", only_ext);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(filename_of(h), "foo.a");
    EXPECT_TRUE(probe::calls.empty()) << probe::calls.front();
  }
  EXPECT_FALSE(host_has_loaded(dir_ / ("bar" + ext)));
  qx_dladvise_destroy(&only);
  qx_dladvise_destroy(&only_ext);
}

// The probe sees the extension trial's order: the descriptor name in every
// list first, then the module file.
TEST_F(OpenSearch, ExtensionTrialLooksForTheDescriptorEverywhereBeforeTheModuleFile) {
  SKIP_WITHOUT_PROBE();
  TempDir dir;
  dir.copy(fixture("fixture_a"), "foo.1" + ext);
  ASSERT_EQ(qx_dlsetsearchpath(dir.path().c_str()), 0);
  std::vector<std::string> calls;
  {
    probe::Armed watch;
    qx_dlhandle *h = qx_dlopenext("foo.1");
    ASSERT_NE(h, nullptr) << take_error();
    calls = probe::calls;
  }
  ASSERT_FALSE(calls.empty());
  // A descriptor candidate is tested for existence before it is opened; a
  // module candidate for being readable, then for being a regular file.
  EXPECT_EQ(calls.front(), "access " + dir / "foo.1" + QX_DESCRIPTOR_EXT);
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls[calls.size() - 2], "access " + dir / "foo.1" + ext);
  EXPECT_EQ(calls.back(), "stat " + dir / "foo.1" + ext);
  const std::string descriptor_ext = QX_DESCRIPTOR_EXT;
  bool seen_module = false;
  for (const std::string &call : calls) {
    const bool descriptor = call.size() > descriptor_ext.size() &&
                            call.compare(call.size() - descriptor_ext.size(), descriptor_ext.size(),
                                         descriptor_ext) == 0;
    if (!descriptor)
      seen_module = true;
    else
      EXPECT_FALSE(seen_module) << "a descriptor looked for after a module file: " << call;
  }
}

// The probe sees every test of a candidate: a descriptor that exists is
// opened (without blocking) once; the module file it names is tested for
// being a regular file before a loader sees it.
TEST_F(OpenSearch, ProbeSeesTheRegularFileTests) {
  SKIP_WITHOUT_PROBE();
  TempDir dir;
  const std::string module = dir.copy(fixture("fixture_a"), "m" + ext);
  const std::string descriptor = dir.write(std::string("m") + QX_DESCRIPTOR_EXT,
                                           "dlname='m" + ext + "'\nlibdir='" + dir.path() + "'\n");
  ASSERT_EQ(qx_dlsetsearchpath(dir.path().c_str()), 0);
  std::vector<std::string> calls;
  {
    probe::Armed watch;
    qx_dlhandle *h = qx_dlopenext("m");
    ASSERT_NE(h, nullptr) << take_error();
    calls = probe::calls;
    EXPECT_EQ(qx_dlclose(h), 0);
  }
  const auto count = [&](const std::string &call) {
    return std::count(calls.begin(), calls.end(), call);
  };
  EXPECT_EQ(count("open " + descriptor), 1);
  EXPECT_EQ(count("fopen " + descriptor), 0);
  EXPECT_EQ(count("stat " + module), 1);
}

} // namespace
