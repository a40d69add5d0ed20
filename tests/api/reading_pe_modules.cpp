// Reading PE modules (Windows DLLs) without loading them, on every host: a
// DLL is bytes that the readers take apart wherever they run. Images that the
// test writes, and, on Windows, the fixture DLLs themselves.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "module_reading.hpp"
#include "pe_builder.hpp"
#include "vemi.h"
#include "vemi_test.hpp"

using vemi_test::detail_now;
using vemi_test::fixture;
using vemi_test::inspect;
using vemi_test::Inspected;
using vemi_test::interface_advice;
using vemi_test::Library;
using vemi_test::list_names;
using vemi_test::Pairs;
using vemi_test::TempDir;

namespace {

// A DLL of the module "codec", named with this host's module extension so
// that its module name is "codec" here too.
std::string write_codec(const TempDir &tmp, std::size_t keep = 0) {
  pe_builder::Spec s;
  s.exports = {
      {"codec_QXX_decode", ""}, {"decode", ""}, {"version", ""}, {"tick", "KERNEL32.GetTickCount"}};
  s.imports = {"KERNEL32.dll", "codec_helper.dll"};
  s.notes = {pe_builder::metadata_note("codec", "title", "A codec"),
             pe_builder::metadata_note("somebody_else", "title", "not mine"),
             pe_builder::metadata_note("codec", "interface", "org.example.codec/3")};
  std::vector<std::uint8_t> image = pe_builder::build(s);
  if (keep != 0)
    image.resize(keep);
  return tmp.write("codec" QX_MODULE_EXT, std::string(image.begin(), image.end()));
}

// True when the file begins as a PE image does: the fixtures of a Windows build.
bool is_dll(const std::string &path) {
  FILE *f = std::fopen(path.c_str(), "rb");
  if (f == nullptr)
    return false;
  char magic[2] = {};
  const bool dll = std::fread(magic, 1, 2, f) == 2 && magic[0] == 'M' && magic[1] == 'Z';
  std::fclose(f);
  return dll;
}

} // namespace

TEST(ReadingPe, FactsImportsPairsAndNamesOfADll) {
  Library lib;
  TempDir tmp;
  const std::string path = write_codec(tmp);
  const Inspected got = inspect(path);
  ASSERT_EQ(got.result, 0) << got.error << ": " << got.detail;
  EXPECT_EQ(got.facts, (Pairs{{"file", path},
                              {"module_name", "codec"},
                              {"preloaded", "no"},
                              {"dependency", "KERNEL32.dll"},
                              {"dependency", "codec_helper.dll"}}));
  EXPECT_EQ(got.metadata, (Pairs{{"title", "A codec"}, {"interface", "org.example.codec/3"}}));
  // The module-local name as "decode", once; the forwarder as a name a
  // lookup finds.
  EXPECT_EQ(list_names(path), (std::vector<std::string>{"decode", "version", "tick"}));
}

TEST(ReadingPe, TheInterfaceCheckReadsTheDllsDeclarations) {
  Library lib;
  TempDir tmp;
  const std::string path = write_codec(tmp);
  qx_dladvise *other = interface_advice("org.example.codec", 4, 9);
  EXPECT_EQ(qx_dlopenadvise(path.c_str(), other), nullptr);
  EXPECT_NE(detail_now().find("declares interface org.example.codec/3; asked for interface "
                              "org.example.codec, versions 4 to 9"),
            std::string::npos)
      << detail_now();
  EXPECT_EQ(vemi_test::take_error(), "can't open the module");
  qx_dladvise_destroy(&other);
  // A fitting declaration passes the check: the loaders then refuse the
  // image, which has no code, for their own reasons. (Not on Windows, whose
  // loader would map the image's tables as they are.)
  if (is_dll(fixture("meta_plugin")))
    return;
  qx_dladvise *fits = interface_advice("org.example.codec", 3, 3);
  EXPECT_EQ(qx_dlopenadvise(path.c_str(), fits), nullptr);
  EXPECT_EQ(detail_now().find("asked for interface"), std::string::npos) << detail_now();
  vemi_test::take_error();
  qx_dladvise_destroy(&fits);
}

TEST(ReadingPe, ABrokenDllIsAnErrorThatSaysWhere) {
  Library lib;
  TempDir tmp;
  const std::string path = write_codec(tmp, 0x230); // cut inside its export tables
  Inspected got = inspect(path);
  EXPECT_EQ(got.result, -1);
  EXPECT_EQ(got.error, "can't open the module");
  EXPECT_NE(got.detail.find(path), std::string::npos) << got.detail;
  int result = 0;
  list_names(path, &result);
  EXPECT_EQ(result, -1);
  EXPECT_EQ(vemi_test::take_error(), "can't open the module");
}

// The fixture DLLs, where the fixtures are DLLs.
class ReadingFixtureDlls : public ::testing::Test {
protected:
  void SetUp() override {
    if (!is_dll(fixture("meta_plugin")))
      GTEST_SKIP() << "the fixtures are not DLLs on this host (reading_modules reads them)";
  }
  Library lib;
};

const Pairs meta_plugin_pairs = {
    {"title", "Metadata fixture"},
    {"interface", "org.vemi.test/3"},
    {"interface", "org.vemi.other/7"},
    {"interface", "org.vemi.bad/3x"},
    {"interface", "org.vemi.huge/2147483648"},
    {"note", ""},
};

TEST_F(ReadingFixtureDlls, FactsImportsAndTheModulesOwnPairs) {
  const std::string path = fixture("meta_plugin");
  const Inspected got = inspect(path);
  ASSERT_EQ(got.result, 0) << got.error << ": " << got.detail;
  ASSERT_GE(got.facts.size(), 4u);
  EXPECT_EQ(Pairs(got.facts.begin(), got.facts.begin() + 3),
            (Pairs{{"file", path}, {"module_name", "meta_plugin"}, {"preloaded", "no"}}));
  bool kernel32 = false;
  for (std::size_t i = 3; i < got.facts.size(); ++i) {
    EXPECT_EQ(got.facts[i].first, "dependency");
    kernel32 = kernel32 || got.facts[i].second == "KERNEL32.dll";
  }
  EXPECT_TRUE(kernel32) << "no import of KERNEL32.dll among the facts";
  EXPECT_EQ(got.metadata, meta_plugin_pairs);
  EXPECT_EQ(list_names(path), (std::vector<std::string>{"run", "meta_plugin_counter"}));
}

TEST_F(ReadingFixtureDlls, NothingOfTheDllRunsUnlessItIsOpened) {
  TempDir tmp;
  const std::string marker = tmp / "marker";
  vemi_test::ScopedEnv env("VEMI_TEST_MARKER", marker.c_str());
  const std::string path = fixture("meta_plugin");
  struct stat st;
  EXPECT_EQ(inspect(path).result, 0);
  EXPECT_FALSE(list_names(path).empty());
  qx_dladvise *misfit = interface_advice("org.vemi.test", 4, 9);
  EXPECT_EQ(qx_dlopenadvise(path.c_str(), misfit), nullptr);
  EXPECT_EQ(vemi_test::take_error(), "can't open the module");
  qx_dladvise_destroy(&misfit);
  EXPECT_NE(stat(marker.c_str(), &st), 0) << "the DLL's constructor ran";

  qx_dladvise *fits = interface_advice("org.vemi.test", 3, 3);
  qx_dlhandle *h = qx_dlopenadvise(path.c_str(), fits);
  ASSERT_NE(h, nullptr) << vemi_test::take_error() << ": " << detail_now();
  EXPECT_EQ(stat(marker.c_str(), &st), 0) << "the control: an open runs it";
  // Open already: checked again, from the pairs kept with the handle.
  qx_dladvise *wrong = interface_advice("org.vemi.other", 8, 9);
  EXPECT_EQ(qx_dlopenadvise(path.c_str(), wrong), nullptr);
  EXPECT_NE(detail_now().find("org.vemi.other/7"), std::string::npos) << detail_now();
  EXPECT_EQ(vemi_test::take_error(), "can't open the module");
  qx_dladvise_destroy(&wrong);
  qx_dladvise_destroy(&fits);
  qx_dlclose(h);
}

TEST_F(ReadingFixtureDlls, ADllWithoutMetadataIsRefusedAnInterface) {
  const Inspected got = inspect(fixture("fixture_a"));
  EXPECT_EQ(got.result, 0) << got.error;
  EXPECT_TRUE(got.metadata.empty());
  qx_dladvise *advise = interface_advice("org.vemi.test", 0, 9);
  EXPECT_EQ(qx_dlopenadvise(fixture("fixture_a").c_str(), advise), nullptr);
  EXPECT_NE(detail_now().find("declares no metadata"), std::string::npos) << detail_now();
  EXPECT_EQ(vemi_test::take_error(), "can't open the module");
  qx_dladvise_destroy(&advise);
}
