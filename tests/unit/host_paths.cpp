// The lists the host gives: its loader's configuration (the system path) and
// the program's run path, as read and expanded, and as start-up installs them.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>

#include "foundation/alloc_seam.hpp"
#include "location/dir_search.hpp"
#include "location/host_paths.hpp"
#include "location/loader_config.hpp"
#include "location/run_path.hpp"
#include "state.hpp"
#include "vemi.h"
#include "vemi_test.hpp"

namespace {

using vemi_test::TempDir;

// The list read_loader_config gives, "<failed>" when it fails, "<none>" for null.
std::string config(const std::string &path, const char *defaults = nullptr) {
  const vemi::BuiltPathList built = vemi::read_loader_config(path.c_str(), defaults);
  if (!built.ok)
    return "<failed>";
  return built.list ? built.list.get() : "<none>";
}

TEST(LoaderConfig, IncludeLinesAndCommentsGiveTheDirectoriesInOrder) {
  TempDir tmp;
  tmp.write("conf.d/b.conf", "/b/one\n# /not/this\n/b/two # and not this\n");
  tmp.write("conf.d/a.conf", "/a\n");
  tmp.write("conf.d/skipped.txt", "/never\n");
  const std::string top = tmp.write("ld.so.conf", "# the machine's own\n"
                                                  "/first/lib/\n"
                                                  "include conf.d/*.conf\n"
                                                  "\n"
                                                  "/last\t/also,/and:/more\n");
  EXPECT_EQ(config(top), "/first/lib:/a:/b/one:/b/two:/last:/also:/and:/more");
  // The defaults follow, without the directories already named.
  EXPECT_EQ(config(top, "/a:/usr/lib:/last:/lib"),
            "/first/lib:/a:/b/one:/b/two:/last:/also:/and:/more:/usr/lib:/lib");
}

TEST(LoaderConfig, AnUnreadableFileFails) {
  TempDir tmp;
  EXPECT_EQ(config(tmp / "missing"), "<failed>");
  EXPECT_EQ(config(tmp.mkdir("a-directory")), "<failed>");
  EXPECT_EQ(mkfifo((tmp / "fifo").c_str(), 0600), 0);
  EXPECT_EQ(config(tmp / "fifo"), "<failed>"); // and does not wait for a writer
}

TEST(LoaderConfig, OddFilesHaveDefinedResults) {
  TempDir tmp;
  const struct {
    const char *content;
    const char *expected;
  } cases[] = {
      {"", "<none>"},
      {"# only a comment\n\n   \n", "<none>"},
      {"relative/dir\n/ok\n", "/ok"},           // the loader takes absolute directories only
      {"/\n//\n/x//\n", "/x"},                  // the root is no directory of a list
      {"/dup\n/dup/\n/dup\n", "/dup"},          // each directory once
      {"hwcap 0 nosegneg\n/after\n", "/after"}, // names no directory
      {"include\n/x\n", "/x"},                  // include with nothing to include
      {"include /nothing/matches/*.conf\n", "<none>"},
      {"includes/x\n/y\n", "/y"}, // not an include line
      {"/no/newline/at/end", "/no/newline/at/end"},
      {"/crlf\r\n", "/crlf"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.content);
    EXPECT_EQ(config(tmp.write("case.conf", c.content)), c.expected);
  }
}

TEST(LoaderConfig, FilesThatIncludeThemselvesOrEachOtherAreReadOnce) {
  TempDir tmp;
  const std::string self = tmp.write("self.conf", "/s1\ninclude self.conf\n/s2\n");
  EXPECT_EQ(config(self), "/s1:/s2");
  tmp.write("loop/b.conf", "/b\ninclude a.conf\n");
  const std::string a =
      tmp.write("loop/a.conf", "/a\ninclude b.conf " + tmp.path() + "/loop/*.conf\n");
  EXPECT_EQ(config(a), "/a:/b");
}

// ---------------------------------------------------------------------------

std::string expand(const char *raw, vemi::RunPathTokens tokens = {"/app/bin", "x86_64", false}) {
  const vemi::BuiltPathList built = vemi::expand_run_path(raw, tokens);
  if (!built.ok)
    return "<failed>";
  return built.list ? built.list.get() : "<none>";
}

TEST(RunPath, TokensExpandAsTheHostsLoaderExpandsThem) {
  const struct {
    const char *raw;
    const char *expected;
  } cases[] = {
      {"$ORIGIN/plugins", "/app/bin/plugins"},
      {"${ORIGIN}/../lib", "/app/bin/../lib"},
      {"$ORIGIN", "/app/bin"},
      {"$ORIGIN$ORIGIN", "/app/bin/app/bin"},
      {"$ORIGINX/y", "$ORIGINX/y"}, // another name: kept as written
      {"$ORIGIN_2", "$ORIGIN_2"},
      {"${ORIGIN", "${ORIGIN"}, // no closing brace
      {"${ORIGINX}/a", "${ORIGINX}/a"},
      {"/a/$", "/a/$"}, // a trailing '$'
      {"$", "$"},
      {"/opt/$PLATFORM/lib", "/opt/x86_64/lib"},
      {"/opt/${PLATFORM}", "/opt/x86_64"},
      {"$LIB/x:/kept", "/kept"}, // $LIB: its value is the host's C library's
      {"/a/${LIB}", "<none>"},
      {"::/a::/b:", "/a:/b"}, // empty entries go
      {"/a:/a:$ORIGIN/..:/app/bin/..", "/a:/app/bin/.."},
      {"", "<none>"},
      {nullptr, "<none>"},
      {"relative/dir", "relative/dir"}, // as the host takes it: from the working directory
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.raw != nullptr ? c.raw : "(null)");
    EXPECT_EQ(expand(c.raw), c.expected);
  }
}

TEST(RunPath, EntriesThatCannotBeExpandedGo) {
  // Under secure execution the host ignores $ORIGIN, and so does the library.
  EXPECT_EQ(expand("$ORIGIN/plugins:/abs:${ORIGIN}", {"/app/bin", "x86_64", true}), "/abs");
  EXPECT_EQ(expand("$ORIGIN/p:/abs", {nullptr, "x86_64", false}), "/abs");
  EXPECT_EQ(expand("/opt/$PLATFORM:/abs", {"/app", nullptr, false}), "/abs");
  // A directory with ':' in its name has no place in a path list.
  EXPECT_EQ(expand("$ORIGIN/p:/abs", {"/odd:name", "x86_64", false}), "/abs");
}

TEST(RunPath, OutOfMemoryFailsAndLeavesNothing) {
  for (unsigned long n = 1; n <= 2; ++n) {
    vemi::seam::fail_nth(n);
    EXPECT_EQ(expand("$ORIGIN/a:/b"), "<failed>");
    vemi::seam::reset();
  }
}

// ---------------------------------------------------------------------------

// Points start-up at a configuration file of the test's own.
class ConfigSeam {
public:
  explicit ConfigSeam(const std::string &path) : path_(path) {
    vemi::state.loader_config_path = path_.c_str();
  }
  ~ConfigSeam() { vemi::state.loader_config_path = nullptr; }

private:
  std::string path_;
};

std::string system_list() { return vemi::search_list(vemi::search_list_system); }

TEST(SystemPath, StartUpReadsTheConfigurationAndShutdownForgetsIt) {
#if defined(_WIN32)
  GTEST_SKIP() << "Windows reads no loader configuration: its system path is the system "
                  "directory (AnUnreadableConfigurationGivesTheBuiltInPath)";
#elif !defined(QX_HOST_PROFILE_NATIVE)
  GTEST_SKIP() << "the reference profile's system path is built in";
#endif
  TempDir tmp;
  tmp.write("conf.d/10-x.conf", "/from/include\n");
  ConfigSeam seam(tmp.write("ld.so.conf", "# local\n/local/lib\ninclude conf.d/*.conf\n"));
  EXPECT_EQ(system_list(), QX_SYS_SEARCH_PATH); // before start-up
  ASSERT_EQ(qx_dlinit(), 0);
  EXPECT_EQ(system_list(), std::string("/local/lib:/from/include:") + QX_SYS_SEARCH_PATH);
  ASSERT_EQ(qx_dlexit(), 0);
  EXPECT_EQ(system_list(), QX_SYS_SEARCH_PATH);
}

// Windows reads no configuration: start-up asks the host for its system
// directory, and shutdown forgets it.
TEST(SystemPath, AnUnreadableConfigurationGivesTheBuiltInPath) {
  TempDir tmp;
  ConfigSeam seam(tmp / "missing.conf");
  ASSERT_EQ(qx_dlinit(), 0);
#ifdef _WIN32
  EXPECT_EQ(system_list(), vemi_test::host_system_directory());
#else
  EXPECT_EQ(system_list(), QX_SYS_SEARCH_PATH);
#endif
  EXPECT_EQ(qx__get_last_error(), nullptr);
  ASSERT_EQ(qx_dlexit(), 0);
  EXPECT_EQ(system_list(), QX_SYS_SEARCH_PATH);
}

} // namespace
