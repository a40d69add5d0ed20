// A plug-in's helper DLL beside it is found by the host's search, PATH or
// not; when an import is missing, the error names it, down the imports of
// imports. Each test copies the DLLs it needs into a directory of its own.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "vemi.h"

namespace fs = std::filesystem;

namespace {

class MissingImports : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_EQ(qx_dlinit(), 0);
    dir_ = fs::temp_directory_path() /
           ("vemi-imports-" + std::to_string(GetCurrentProcessId()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    qx_dlexit();
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  // Copies the built DLL `name` into `to` (the test's directory by default).
  void copy(const char *name, const fs::path &to = {}) {
    fs::copy_file(fs::path(VEMI_IMPORTS_DIR) / name, (to.empty() ? dir_ : to) / name);
  }
  // With forward slashes, which every part of the library reads as
  // separators.
  std::string in_dir(const char *name) const { return (dir_ / name).generic_string(); }

  // The message and the detail of the pending error, as one text.
  static std::string error_text() {
    const char *detail = qx_dlerror_detail();
    std::string text = detail != nullptr ? detail : "";
    const char *message = qx_dlerror();
    return std::string(message != nullptr ? message : "(no message)") + "\n" + text;
  }

  fs::path dir_;
};

bool path_names(const fs::path &dir) {
  const char *path = std::getenv("PATH");
  return path != nullptr && std::string(path).find(dir.string()) != std::string::npos;
}

} // namespace

TEST_F(MissingImports, AHelperBesideThePluginIsFoundThoughPathDoesNotNameIt) {
  copy("beside_plugin.dll");
  copy("beside_helper.dll");
  ASSERT_FALSE(path_names(dir_));
  qx_dlhandle *plugin = qx_dlopen(in_dir("beside_plugin.dll").c_str());
  ASSERT_NE(plugin, nullptr) << error_text();
  auto value = reinterpret_cast<int (*)()>(qx_dlsym(plugin, "beside_plugin_value"));
  ASSERT_NE(value, nullptr);
  EXPECT_EQ(value(), 42);
  EXPECT_EQ(qx_dlclose(plugin), 0);
}

TEST_F(MissingImports, WithoutItsHelperThePluginFailsAndTheDetailNamesTheHelper) {
  copy("beside_plugin.dll");
  EXPECT_EQ(qx_dlopen(in_dir("beside_plugin.dll").c_str()), nullptr);
  const char *detail = qx_dlerror_detail();
  ASSERT_NE(detail, nullptr);
  EXPECT_NE(std::string(detail).find("it imports beside_helper.dll, which is in none of the "
                                     "places the host searches"),
            std::string::npos)
      << detail;
  const char *message = qx_dlerror();
  ASSERT_NE(message, nullptr);
  EXPECT_NE(std::string(message).find("beside_helper.dll"), std::string::npos) << message << "\n"
                                                                               << detail;
}

TEST_F(MissingImports, TheDetailFollowsTheImportsOfAnImport) {
  copy("chain_top.dll");
  copy("chain_mid.dll");
  EXPECT_EQ(qx_dlopen(in_dir("chain_top.dll").c_str()), nullptr);
  const std::string text = error_text();
  EXPECT_NE(text.find("it imports chain_mid.dll, which imports chain_leaf.dll, which is in none "
                      "of the places the host searches"),
            std::string::npos)
      << text;
  // With the last one there, all three load.
  copy("chain_leaf.dll");
  qx_dlhandle *top = qx_dlopen(in_dir("chain_top.dll").c_str());
  ASSERT_NE(top, nullptr) << error_text();
  auto value = reinterpret_cast<int (*)()>(qx_dlsym(top, "chain_top_value"));
  ASSERT_NE(value, nullptr);
  EXPECT_EQ(value(), 50);
}

TEST_F(MissingImports, ImportsThatImportEachOtherEndTheSearch) {
  copy("cycle_a.dll");
  copy("cycle_b.dll");
  EXPECT_EQ(qx_dlopen(in_dir("cycle_a.dll").c_str()), nullptr);
  const std::string text = error_text();
  EXPECT_NE(text.find("it imports cycle_b.dll, which imports cycle_missing.dll, which is in none "
                      "of the places the host searches"),
            std::string::npos)
      << text;
}

TEST_F(MissingImports, AHelperOnPathIsNotMissing) {
  const fs::path elsewhere = dir_ / "elsewhere";
  fs::create_directories(elsewhere);
  copy("beside_plugin.dll");
  copy("beside_helper.dll", elsewhere);
  const char *old = std::getenv("PATH");
  const std::string path = elsewhere.string() + ";" + (old != nullptr ? old : "");
  ASSERT_TRUE(SetEnvironmentVariableA("PATH", path.c_str()));
  qx_dlhandle *plugin = qx_dlopen(in_dir("beside_plugin.dll").c_str());
  EXPECT_NE(plugin, nullptr) << error_text();
}

TEST_F(MissingImports, AModuleThatIsNowhereIsNotBlamedOnAnImport) {
  EXPECT_EQ(qx_dlopen("vemi_no_such_module_anywhere.dll"), nullptr);
  const std::string text = error_text();
  EXPECT_EQ(text.find("it imports"), std::string::npos) << text;
}
