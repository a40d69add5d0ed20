// Why a module does not load, as the program sees it: each kind of broken
// module, opened each way, fails with a message that names the cause, stops
// the extension trial at the file it found, and comes with a detail that
// lists every candidate in the order tried.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include "vemi.h"
#include "vemi_test.hpp"

namespace {

using vemi_test::fixture;
using vemi_test::host_has_loaded;
using vemi_test::ScopedEnv;
using vemi_test::TempDir;

std::string text(const char *s) { return s != nullptr ? s : "(null)"; }

const std::string ext = QX_MODULE_EXT;
const std::string qa = QX_DESCRIPTOR_EXT;

enum class Broken { absent, dependency_missing, not_an_object, truncated, unresolved };
enum class Way { by_path, user_path, library_path, descriptor };

struct Row {
  const char *name;
  Broken broken;
  // A part of the message that names the cause ("" for the path itself).
  const char *message_names;
};

const Row rows[] = {
    {"absent", Broken::absent, "file not found"},
    {"dependency_missing", Broken::dependency_missing, "libvemi_missing_helper"},
    {"not_an_object", Broken::not_an_object, ""},
    {"truncated", Broken::truncated, ""},
    {"unresolved", Broken::unresolved, "lost_helper"},
};

const char *way_name(Way way) {
  switch (way) {
  case Way::by_path:
    return "by path";
  case Way::user_path:
    return "user search path";
  case Way::library_path:
    return QX_LIBRARY_PATH_VAR;
  case Way::descriptor:
    return "descriptor";
  }
  return "?";
}

// Puts the broken module `name` into `dir` (nothing for the absent one).
void place(const Row &row, const TempDir &dir, const std::string &name) {
  const std::string file = name + ext;
  switch (row.broken) {
  case Broken::absent:
    break;
  case Broken::dependency_missing:
    dir.copy(fixture("needs_missing"), file);
    break;
  case Broken::not_an_object:
    dir.copy(std::string(VEMI_FIXTURE_DIR) + "/not_a_module" + ext, file);
    break;
  case Broken::truncated: {
    // Cut inside its headers, which the host reads before it maps anything.
    // (Cut further on, the host maps what is missing and the process dies
    // of SIGBUS the moment it touches it: no loader can report that.)
    const std::string whole = vemi_test::read_file(fixture("fixture_a"));
    dir.write(file, whole.substr(0, 200));
    break;
  }
  case Broken::unresolved:
    dir.copy(fixture("unresolved"), file);
    break;
  }
}

// `parts` appear in `text` in this order.
testing::AssertionResult in_order(const std::string &text, const std::vector<std::string> &parts) {
  std::size_t at = 0;
  for (const std::string &part : parts) {
    const std::size_t found = text.find(part, at);
    if (found == std::string::npos)
      return testing::AssertionFailure() << "missing, or out of order: " << part << "\nin:\n"
                                         << text;
    at = found + part.size();
  }
  return testing::AssertionSuccess();
}

class FailureCauses : public ::testing::Test {
protected:
  ScopedEnv library_path{QX_LIBRARY_PATH_VAR, nullptr};
  ScopedEnv module_path{QX_MODULE_PATH_VAR, nullptr};
  void SetUp() override { ASSERT_EQ(qx_dlinit(), 0); }
  void TearDown() override { qx_dlexit(); }
};

TEST_F(FailureCauses, EveryBrokenModuleEveryWay) {
  for (const Row &row : rows) {
    for (Way way : {Way::by_path, Way::user_path, Way::library_path, Way::descriptor}) {
      SCOPED_TRACE(std::string(row.name) + ", " + way_name(way));
      // The broken module in `dir`; a good one of the same name later in the
      // same search, which no open may reach once the broken one was found.
      TempDir dir, good, described;
      const std::string name = std::string("cause_") + row.name;
      place(row, dir, name);
      const std::string broken = dir / name + ext;
      const std::string good_file = good.copy(fixture("fixture_a"), name + ext);
      const bool absent = row.broken == Broken::absent;

      qx_dladvise *advise = nullptr;
      ASSERT_EQ(qx_dladvise_init(&advise), 0);
      if (row.broken == Broken::unresolved)
        qx_dladvise_now(&advise);
      std::string opened_as;
      std::vector<std::string> candidates;
      switch (way) {
      case Way::by_path:
        opened_as = broken;
        candidates = {broken + (absent ? ": absent; qx_dlopen: " : ": found; qx_dlopen: ")};
        break;
      case Way::user_path:
      case Way::library_path: {
        const std::string list = dir.path() + vemi_test::pathsep + good.path();
        if (way == Way::user_path)
          ASSERT_EQ(qx_dlsetsearchpath(list.c_str()), 0);
        else
          setenv(QX_LIBRARY_PATH_VAR, list.c_str(), 1);
        qx_dladvise_ext(&advise);
        opened_as = name;
        candidates = {dir / name + qa + ": absent", good / name + qa + ": absent",
                      dir / name + ext + (absent ? ": absent" : ": found; qx_dlopen: ")};
        break;
      }
      case Way::descriptor:
        // The descriptor names the broken module's directory; the good
        // module lies beside the descriptor, the place tried after it.
        described.write(name + qa, "dlname='" + name + ext + "'\nlibdir='" + dir.path() + "'\n");
        described.copy(good_file, name + ext);
        ASSERT_EQ(qx_dlsetsearchpath(described.path().c_str()), 0);
        qx_dladvise_ext(&advise);
        opened_as = name;
        candidates = {described / name + qa + ": found",
                      broken + (absent ? ": absent; qx_dlopen: " : ": found; qx_dlopen: ")};
        break;
      }

      qx_dlhandle *h = qx_dlopenadvise(opened_as.c_str(), advise);
      qx_dladvise_destroy(&advise);
      if (absent && way != Way::by_path) {
        // Nothing was found before the good module: the search goes on to it.
        ASSERT_NE(h, nullptr) << text(qx_dlerror());
        EXPECT_EQ(qx_dlclose(h), 0);
        unsetenv(QX_LIBRARY_PATH_VAR);
        ASSERT_EQ(qx_dlsetsearchpath(nullptr), 0);
        continue;
      }
      ASSERT_EQ(h, nullptr);
      const std::string detail = text(qx_dlerror_detail());
      const std::string message = text(qx_dlerror());
      // The message names the cause: the host's text, which names the file
      // or what is wrong with it; "file not found" only when nothing is there.
      const std::string names = *row.message_names != '\0' ? row.message_names : broken;
      EXPECT_NE(message.find(names), std::string::npos) << message;
      if (!absent) {
        EXPECT_NE(message, "file not found");
      }
      // The trial stopped at the file it found.
      EXPECT_FALSE(host_has_loaded(good_file));
      EXPECT_TRUE(in_order(detail, candidates));
      EXPECT_EQ(detail.find(good / name + ext), std::string::npos) << detail;
      EXPECT_EQ(detail.find(described / name + ext), std::string::npos) << detail;
      EXPECT_NE(detail.rfind("\ncause: "), std::string::npos) << detail;
      EXPECT_NE(detail.back(), '\n');
      unsetenv(QX_LIBRARY_PATH_VAR);
      ASSERT_EQ(qx_dlsetsearchpath(nullptr), 0);
    }
  }
}

// The candidates a search passed over are listed in the detail in the order
// tried, with what each was, although only a failure looks for them; what a
// dependency that opened tried leaves no line.
TEST_F(FailureCauses, TheCandidatesASearchPassedOverAreListedInOrder) {
  TempDir first, second, deps;
  // A directory named like the module, then the broken module itself.
  ASSERT_EQ(::mkdir((first / "libpassed" + ext).c_str(), 0755), 0);
  const std::string broken = second.copy(fixture("needs_missing"), "libpassed" + ext);
  // A descriptor whose dependency opens (after a search of its own), then
  // whose module is refused.
  deps.copy(fixture("fixture_a"), "libgood" + ext);
  second.write("libdescribed" + qa, "dlname='libdescribed" + ext + "'\nlibdir='" + second.path() +
                                        "'\ndependency_libs=' -L" + deps.path() + " -lgood'\n");
  const std::string described = second.copy(fixture("needs_missing"), "libdescribed" + ext);
  const std::string list = first.path() + vemi_test::pathsep + second.path();
  ASSERT_EQ(qx_dlsetsearchpath(list.c_str()), 0);

  EXPECT_EQ(qx_dlopen(("libpassed" + ext).c_str()), nullptr);
  std::string detail = text(qx_dlerror_detail());
  EXPECT_TRUE(in_order(detail, {"\n" + first / "libpassed" + ext + ": not a regular file\n",
                                broken + ": found; qx_dlopen: ", "\ncause: "}))
      << detail;

  EXPECT_EQ(qx_dlopenext("libdescribed"), nullptr);
  detail = text(qx_dlerror_detail());
  EXPECT_TRUE(
      in_order(detail, {first / "libdescribed" + qa + ": absent\n",
                        second / "libdescribed" + qa + ": found\n", "dependency libgood: opened\n",
                        described + ": found; qx_dlopen: ", "\ncause: "}))
      << detail;
  // Once each, and nothing of the dependency's own search.
  EXPECT_EQ(
      detail.find(second / "libdescribed" + qa, detail.find(second / "libdescribed" + qa) + 1),
      std::string::npos)
      << detail;
  EXPECT_EQ(detail.find(first / "libgood"), std::string::npos) << detail;
  EXPECT_EQ(detail.find("libgood" + qa), std::string::npos) << detail;
  EXPECT_EQ(detail.find('\x01'), std::string::npos) << detail;
  ASSERT_EQ(qx_dlsetsearchpath(nullptr), 0);
}

TEST_F(FailureCauses, BadInputGivesABoundedDetail) {
  TempDir dir;
  // A name of 64 KiB, a search list of 100,000 directories, a descriptor
  // whose every line is malformed, a host message of several KiB.
  const std::string long_name(64 * 1024, 'n');
  std::string many;
  for (int i = 0; i < 100000; ++i)
    many += (i != 0 ? vemi_test::pathsep : "") + dir.path() + "/d" + std::to_string(i);
  std::string malformed;
  for (int i = 0; i < 10000; ++i)
    malformed += "dlname=no quotes at all " + std::to_string(i) + "\n";
  const std::string descriptor = dir.write("malformed" + qa, malformed);
  const std::string deep_dir = dir.path() + "/" + std::string(200, 'd') + "/" +
                               std::string(200, 'e') + "/" + std::string(200, 'f');
  struct Case {
    const char *what;
    std::string name;
    std::string search_path;
  };
  const Case cases[] = {
      {"a name of 64 KiB", long_name, ""},
      {"a name of 64 KiB with a directory", dir / long_name, ""},
      {"a search list of 100,000 directories", "nowhere", many},
      {"a descriptor whose every line is malformed", descriptor, ""},
      {"a long host message", deep_dir + "/missing" + ext, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    if (!c.search_path.empty()) {
      ASSERT_EQ(qx_dlsetsearchpath(c.search_path.c_str()), 0);
    }
    EXPECT_EQ(qx_dlopenext(c.name.c_str()), nullptr);
    const std::string detail = text(qx_dlerror_detail());
    EXPECT_NE(qx_dlerror(), nullptr);
    EXPECT_LE(detail.size(), 16u * 1024u);
    EXPECT_NE(detail, "(null)");
    if (!c.search_path.empty()) {
      // The rest of the candidates is counted on a last line.
      const std::size_t last = detail.rfind('\n');
      ASSERT_NE(last, std::string::npos);
      EXPECT_EQ(detail.compare(last + 1, 4, "... "), 0) << detail.substr(last);
      EXPECT_EQ(detail.compare(detail.size() - 5, 5, " more"), 0) << detail.substr(last);
    }
    ASSERT_EQ(qx_dlsetsearchpath(nullptr), 0);
  }
}

} // namespace
