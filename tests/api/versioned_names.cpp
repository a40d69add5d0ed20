// Versioned module file names (libver.so.1.2 and its links libver.so.1 and
// libver.so), as the native profile's host names its libraries.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vemi.h"
#include "vemi_test.hpp"

namespace {

using vemi_test::take_error;
using vemi_test::TempDir;

#ifdef QX_HOST_PROFILE_NATIVE
constexpr bool native_profile = true;
#else
constexpr bool native_profile = false;
#endif

const std::string ext = QX_MODULE_EXT;
const std::string dir = std::string(VEMI_FIXTURE_DIR) + "/versioned";

// What an open gave: the module name and the module-local entry's answer
// (-1 when it did not resolve), or the error.
struct Opened {
  std::string name;
  int answer = -1;
  std::string error;
};

Opened open_with(qx_dlhandle *(*open)(const char *), const std::string &filename) {
  Opened result;
  qx_dlhandle *handle = open(filename.c_str());
  if (handle == nullptr) {
    result.error = take_error();
    return result;
  }
  result.name = qx_dlgetinfo(handle)->name;
  void *entry = qx_dlsym(handle, "answer");
  if (entry != nullptr)
    result.answer = reinterpret_cast<int (*)()>(entry)();
  EXPECT_EQ(qx_dlclose(handle), 0);
  return result;
}

class VersionedNames : public testing::Test {
protected:
  void SetUp() override { ASSERT_EQ(qx_dlinit(), 0); }
  void TearDown() override { EXPECT_EQ(qx_dlexit(), 0); }
};

TEST_F(VersionedNames, EveryNameOpensAsTheModuleOfItsStem) {
  if (!native_profile)
    GTEST_SKIP() << "only the native profile names libraries with versions";
  ASSERT_EQ(qx_dladdsearchdir(dir.c_str()), 0);
  for (const std::string &name : {"libver" + ext + ".1.2", "libver" + ext + ".1", "libver" + ext}) {
    for (const std::string &filename : {dir + "/" + name, name}) {
      for (auto open : {qx_dlopen, qx_dlopenext}) {
        SCOPED_TRACE(filename + (open == qx_dlopen ? " by qx_dlopen" : " by qx_dlopenext"));
        const Opened opened = open_with(open, filename);
        EXPECT_EQ(opened.error, "");
        EXPECT_EQ(opened.name, "libver");
        EXPECT_EQ(opened.answer, 12);
      }
    }
  }
}

// Read without loading, a versioned name resolves as the open resolves it.
TEST_F(VersionedNames, InspectionTakesTheNameAsTheOpenDoes) {
  if (!native_profile)
    GTEST_SKIP() << "only the native profile names libraries with versions";
  qx_dladvise *advise = nullptr;
  ASSERT_EQ(qx_dladvise_init(&advise), 0);
  ASSERT_EQ(qx_dladvise_ext(&advise), 0);
  const std::string file = dir + "/libver" + ext + ".1";
  std::vector<std::string> facts;
  EXPECT_EQ(qx_dlinspect(
                file.c_str(), advise,
                [](int kind, const char *key, const char *value, void *data) {
                  if (kind == QX_INSPECT_FACT)
                    static_cast<std::vector<std::string> *>(data)->push_back(std::string(key) +
                                                                             "=" + value);
                  return 0;
                },
                &facts),
            0)
      << take_error();
  EXPECT_EQ(facts,
            (std::vector<std::string>{"file=" + file, "module_name=libver", "preloaded=no"}));
  qx_dladvise_destroy(&advise);
}

TEST_F(VersionedNames, ABareStemDoesNotFindAVersionedFileAlone) {
  if (!native_profile)
    GTEST_SKIP() << "only the native profile names libraries with versions";
  TempDir tmp;
  tmp.copy(dir + "/libver" + ext + ".1.2", "libver" + ext + ".1");
  // As with the host's own loader: the unversioned name is the development
  // package's link, and it is not there.
  EXPECT_EQ(open_with(qx_dlopenext, tmp / "libver").error, "file not found");
  std::vector<std::string> listed;
  qx_dlforeachfile(
      tmp.path().c_str(),
      [](const char *name, void *data) {
        static_cast<std::vector<std::string> *>(data)->push_back(name);
        return 0;
      },
      &listed);
  EXPECT_EQ(listed, std::vector<std::string>{tmp / "libver"});
}

TEST_F(VersionedNames, NamesThatOnlyLookVersionedKeepTheOldRules) {
  TempDir tmp;
  const std::string file = dir + "/libver" + ext + ".1.2";
  const struct {
    std::string name;
    std::string module_name; // of qx_dlopen, which opens the file as given
    bool opens_with_ext;     // qx_dlopenext opens it as given, without a trial
  } cases[] = {
      {"libver" + ext + ".", "libver_" + ext.substr(1), false},
      {"libver" + ext + ".1a", "libver_" + ext.substr(1), false},
      {"libver" + ext + "..1", "libver_" + ext.substr(1) + "_", false},
      {"libver" + ext + ".1.", "libver_" + ext.substr(1) + "_1", false},
      {ext + ".1", "_" + ext.substr(1), false}, // no stem in front of the extension
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // Windows drops a dot at the end of a file name: no file has such a name.
    if (QX_DIRSEP_CHAR == '\\' && c.name.back() == '.')
      continue;
    tmp.copy(file, c.name);
    const Opened plain = open_with(qx_dlopen, tmp / c.name);
    EXPECT_EQ(plain.error, "");
    EXPECT_EQ(plain.name, c.module_name);
    EXPECT_EQ(plain.answer, -1); // the module-local name is libver's
    const Opened trial = open_with(qx_dlopenext, tmp / c.name);
    EXPECT_EQ(trial.error, c.opens_with_ext ? "" : "file not found");
  }
}

TEST_F(VersionedNames, TheReferenceProfileKeepsItsRules) {
  if (native_profile)
    GTEST_SKIP() << "the reference profile's rules";
  const Opened opened = open_with(qx_dlopen, dir + "/libver" + ext + ".1.2");
  EXPECT_EQ(opened.name, "libver_dll_1");
  EXPECT_EQ(opened.answer, -1);
  EXPECT_EQ(open_with(qx_dlopenext, dir + "/libver" + ext + ".1").error, "file not found");
}

} // namespace
