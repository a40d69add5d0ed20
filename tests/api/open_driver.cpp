// Opening modules by name: module names, the program itself, the extension
// trial, sharing of handles, the pending error, and names that open nothing.
#include <gtest/gtest.h>

#include <unistd.h>

#include <climits>
#include <cstring>
#include <string>

#include "vemi.h"
#include "vemi_test.hpp"

namespace {

using vemi_test::fixture;
using vemi_test::take_error;
using vemi_test::TempDir;

const std::string ext = QX_MODULE_EXT;
const std::string file_not_found = "file not found";

class OpenDriver : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_EQ(qx_dlinit(), 0);
    qx_dlerror();
  }
  void TearDown() override { EXPECT_EQ(qx_dlexit(), 0); }
};

std::string str(const char *text) { return text != nullptr ? text : "<null>"; }

// Runs the body with the working directory moved to `dir`.
class ScopedChdir {
public:
  explicit ScopedChdir(const std::string &dir) {
    if (getcwd(old_, sizeof old_) == nullptr)
      old_[0] = '\0';
    EXPECT_EQ(chdir(dir.c_str()), 0);
  }
  ~ScopedChdir() {
    if (old_[0] != '\0') {
      EXPECT_EQ(chdir(old_), 0);
    }
  }
  ScopedChdir(const ScopedChdir &) = delete;
  ScopedChdir &operator=(const ScopedChdir &) = delete;

private:
  char old_[PATH_MAX];
};

TEST_F(OpenDriver, ModuleNameIsTheBaseNameUpToItsLastDotWithOtherBytesMadeUnderscores) {
  TempDir dir;
  const struct {
    std::string file, module_name;
  } cases[] = {
      {"mod-1.2" + ext, "mod_1_2"},
      {"a+b c" + ext, "a_b_c"},
      {"v1.x.y" + ext, "v1_x_y"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.file);
    const std::string path = dir.copy(fixture("fixture_a"), c.file);
    qx_dlhandle *h = qx_dlopen(path.c_str());
    ASSERT_NE(h, nullptr) << take_error();
    const qx_dlinfo *info = qx_dlgetinfo(h);
    EXPECT_EQ(str(info->name), c.module_name);
    EXPECT_EQ(str(info->filename), path);
    EXPECT_EQ(info->ref_count, 1);
    EXPECT_FALSE(info->is_resident || info->is_symglobal || info->is_symlocal);
    EXPECT_EQ(qx_dlclose(h), 0);
  }
}

TEST_F(OpenDriver, RelativeNameWithDirectoryOpensThatFileUnderTheGivenSpelling) {
  TempDir dir;
  dir.copy(fixture("fixture_a"), "libfoo" + ext);
  ScopedChdir here(dir.path());
  qx_dlhandle *h = qx_dlopen(("./libfoo" + ext).c_str());
  ASSERT_NE(h, nullptr) << take_error();
  EXPECT_EQ(str(qx_dlgetinfo(h)->name), "libfoo");
  EXPECT_EQ(str(qx_dlgetinfo(h)->filename), "./libfoo" + ext);
  EXPECT_EQ(qx_dlclose(h), 0);
}

TEST_F(OpenDriver, ProgramItselfIsOneResidentHandleWithoutNames) {
  qx_dlhandle *first = qx_dlopen(nullptr);
  ASSERT_NE(first, nullptr) << take_error();
  qx_dlhandle *second = qx_dlopen(nullptr);
  EXPECT_EQ(second, first);
  const qx_dlinfo *info = qx_dlgetinfo(first);
  EXPECT_EQ(info->ref_count, 2);
  EXPECT_EQ(info->filename, nullptr);
  EXPECT_EQ(info->name, nullptr);
  EXPECT_TRUE(info->is_resident);
  EXPECT_EQ(qx_dlerror(), nullptr);
  // The program's symbols are reachable under their plain names.
  EXPECT_NE(qx_dlsym(first, "qx_dlopen"), nullptr) << take_error();
  // Resident: closing only lowers the count.
  EXPECT_EQ(qx_dlclose(first), 1);
  EXPECT_EQ(take_error(), "can't close resident module");
  EXPECT_EQ(info->ref_count, 1);
}

TEST_F(OpenDriver, ExtensionTrialTriesTheDescriptorThenTheModuleExtension) {
  // Names whose extension is neither of the two known ones.
  for (std::string stem : {"foo.so", "foo.1"}) {
    if (stem.size() >= ext.size() && stem.compare(stem.size() - ext.size(), ext.size(), ext) == 0)
      continue; // a known extension under this profile: opened as given
    SCOPED_TRACE(stem);
    TempDir dir;
    ASSERT_EQ(qx_dlsetsearchpath(dir.path().c_str()), 0);
    const std::string module_file = dir.copy(fixture("fixture_a"), stem + ext);

    // Only the module file: the second extension finds it.
    qx_dlhandle *h = qx_dlopenext(stem.c_str());
    ASSERT_NE(h, nullptr) << take_error();
    EXPECT_EQ(str(qx_dlgetinfo(h)->filename), module_file);
    std::string module_name = stem;
    module_name[3] = '_';
    EXPECT_EQ(str(qx_dlgetinfo(h)->name), module_name);
    EXPECT_EQ(qx_dlerror(), nullptr);
    EXPECT_EQ(qx_dlclose(h), 0);

    // A descriptor beside it comes first: it names the other fixture.
    dir.copy(fixture("fixture_b"), "fixture_b" + ext);
    dir.write(stem + QX_DESCRIPTOR_EXT,
              "dlname='fixture_b" + ext + "'\nlibdir='" + dir.path() + "'\ninstalled=yes\n");
    h = qx_dlopenext(stem.c_str());
    ASSERT_NE(h, nullptr) << take_error();
    EXPECT_EQ(str(qx_dlgetinfo(h)->filename), dir / ("fixture_b" + ext));
    EXPECT_NE(qx_dlsym(h, "fixture_b_only"), nullptr);
    EXPECT_EQ(qx_dlclose(h), 0);

    // A plain open takes the name as it is and finds neither.
    EXPECT_EQ(qx_dlopen(stem.c_str()), nullptr);
    EXPECT_EQ(take_error(), file_not_found);
  }
}

TEST_F(OpenDriver, KnownExtensionsAreOpenedExactlyAsGiven) {
  TempDir dir;
  ASSERT_EQ(qx_dlsetsearchpath(dir.path().c_str()), 0);
  dir.copy(fixture("fixture_a"), "foo" + ext);
  dir.copy(fixture("fixture_b"), "foo" + ext + ext); // would be the trial's second guess
  qx_dlhandle *h = qx_dlopenext(("foo" + ext).c_str());
  ASSERT_NE(h, nullptr) << take_error();
  EXPECT_EQ(str(qx_dlgetinfo(h)->filename), dir / ("foo" + ext));
  EXPECT_EQ(qx_dlclose(h), 0);

  // A descriptor name that does not exist is not extended either.
  EXPECT_EQ(qx_dlopenext((std::string("foo") + QX_DESCRIPTOR_EXT).c_str()), nullptr);
  EXPECT_EQ(take_error(), file_not_found);
}

TEST_F(OpenDriver, NamesThatNameNoFileFailWithFileNotFound) {
  for (const char *name : {"", "/", "//"}) {
    SCOPED_TRACE(std::string("'") + name + "'");
    EXPECT_EQ(qx_dlopen(name), nullptr);
    EXPECT_EQ(take_error(), file_not_found);
    EXPECT_EQ(qx_dlopenext(name), nullptr);
    EXPECT_EQ(take_error(), file_not_found);
  }
}

TEST_F(OpenDriver, BothVisibilityFlagsFailBeforeAnythingElse) {
  qx_dladvise *advise = nullptr;
  ASSERT_EQ(qx_dladvise_init(&advise), 0);
  ASSERT_EQ(qx_dladvise_global(&advise), 0);
  ASSERT_EQ(qx_dladvise_local(&advise), 0);
  const std::string good = fixture("fixture_a");
  for (bool with_ext : {false, true}) {
    if (with_ext)
      qx_dladvise_ext(&advise);
    for (const char *name : {static_cast<const char *>(nullptr), good.c_str(), ""}) {
      SCOPED_TRACE(str(name));
      EXPECT_EQ(qx_dlopenadvise(name, advise), nullptr);
      EXPECT_EQ(take_error(), "symbol visibility can be global or local");
    }
  }
  EXPECT_FALSE(vemi_test::host_has_loaded(good));
  qx_dladvise_destroy(&advise);
}

TEST_F(OpenDriver, SuccessfulOpenLeavesThePendingErrorAsItWas) {
  TempDir dir;
  dir.copy(fixture("fixture_a"), "searched" + ext);
  ASSERT_EQ(qx_dlsetsearchpath(dir.path().c_str()), 0);
  const std::string path = fixture("fixture_b");
  struct Opener {
    const char *what;
    qx_dlhandle *(*open)(const std::string &);
  };
  const Opener openers[] = {
      {"by path", [](const std::string &p) { return qx_dlopen(p.c_str()); }},
      {"again by path", [](const std::string &p) { return qx_dlopen(p.c_str()); }},
      {"the program", [](const std::string &) { return qx_dlopen(nullptr); }},
      // The descriptor is tried and missed, then the preloaded check misses,
      // then the search finds the module file.
      {"searched with the extension trial",
       [](const std::string &) { return qx_dlopenext("searched"); }},
  };
  for (int code : {int{QX_ERROR_CANNOT_CLOSE}, -1}) {
    for (const Opener &o : openers) {
      SCOPED_TRACE(std::string(o.what) + " with code " + std::to_string(code));
      if (code >= 0) {
        ASSERT_EQ(qx_dlseterror(code), 0);
      }
      EXPECT_NE(o.open(path), nullptr);
      EXPECT_EQ(qx_dlerror(), code >= 0 ? qx__error_string(code) : nullptr);
    }
  }
}

TEST_F(OpenDriver, HandlesAreSharedByFileNameSpellingNotByFile) {
  TempDir dir;
  dir.copy(fixture("fixture_a"), "foo" + ext);
  const std::string single = dir.path() + "/foo" + ext;
  const std::string doubled = dir.path() + "//foo" + ext;
  qx_dlhandle *a = qx_dlopen(single.c_str());
  qx_dlhandle *b = qx_dlopen(doubled.c_str());
  qx_dlhandle *c = qx_dlopen(single.c_str());
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_NE(a, b);
  EXPECT_EQ(c, a);
  EXPECT_EQ(str(qx_dlgetinfo(b)->filename), doubled);
  EXPECT_EQ(str(qx_dlgetinfo(b)->name), "foo");
  EXPECT_EQ(qx_dlgetinfo(a)->ref_count, 2);
  EXPECT_EQ(qx_dlgetinfo(b)->ref_count, 1);
  EXPECT_EQ(qx_dlclose(b), 0);
  EXPECT_EQ(qx_dlclose(a), 0);
  EXPECT_TRUE(vemi_test::host_has_loaded(single));
  EXPECT_EQ(qx_dlclose(a), 0);
  EXPECT_FALSE(vemi_test::host_has_loaded(single));
}

// Every one of these fails. The trial asks the host first and the
// preloaded-symbol loader last, so the message left is the latter's; a
// directory named by path reaches no loader: it is no regular file. Names
// longer than any path end before the host sees them.
TEST_F(OpenDriver, BadNamesFailWithTheLastLoadersMessageAndLeakNothing) {
  TempDir dir;
  dir.mkdir("sub");
  const std::string long_name(5000, 'x');
  const std::string not_a_module = std::string(VEMI_FIXTURE_DIR) + "/not_a_module" + ext;
  const std::string cannot_open = "can't open the module";
  const struct {
    std::string name;
    const std::string &error; // of qx_dlopen; qx_dlopenext finds nothing
  } cases[] = {
      {dir.path() + "/", cannot_open},         // normalises to the directory itself
      {dir.path(), cannot_open},               // a directory
      {dir / "sub/", cannot_open},             //
      {not_a_module, file_not_found},          // readable, not an object file: see below
      {dir / "missing" + ext, file_not_found}, // nothing there
      {long_name, file_not_found},             // 5000 bytes, no directory
      {long_name + ext, file_not_found},       //
      {dir / long_name, file_not_found},       // 5000 bytes behind a directory
      {"vemi-no-such-module-anywhere",
       file_not_found},         // searched everywhere, then given to the loaders
      {"dir/", file_not_found}, // a bare name once normalised
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name.substr(0, 80));
    // A file that is there is refused in the host's words, which name it.
    const std::string expected = c.name == not_a_module ? c.name + ": " : c.error;
    EXPECT_EQ(qx_dlopen(c.name.c_str()), nullptr);
    EXPECT_EQ(take_error().substr(0, expected.size()), expected);
    EXPECT_NE(qx_dlerror_detail(), nullptr);
    const std::string ext_expected = c.name == not_a_module ? expected : file_not_found;
    EXPECT_EQ(qx_dlopenext(c.name.c_str()), nullptr);
    EXPECT_EQ(take_error().substr(0, ext_expected.size()), ext_expected);
  }
}

TEST_F(OpenDriver, LongSymbolNamesAreLookedUpWhole) {
  qx_dlhandle *h = qx_dlopen(fixture("fixture_a").c_str());
  ASSERT_NE(h, nullptr) << take_error();
  EXPECT_EQ(qx_dlsym(h, std::string(5000, 's').c_str()), nullptr);
  EXPECT_NE(qx_dlerror(), nullptr); // the host's own text
  EXPECT_EQ(qx_dlclose(h), 0);
}

} // namespace
