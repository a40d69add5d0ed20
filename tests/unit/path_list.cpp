// Path lists: normal form, split form, and the user search path.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "foundation/alloc_seam.hpp"
#include "foundation/error.hpp"
#include "location/argz.hpp"
#include "location/dir_search.hpp"
#include "location/path_form.hpp"
#include "location/path_list.hpp"
#include "state.hpp"
#include "vemi_test.hpp"

namespace {

using vemi_test::host_list;
using vemi_test::search_path;
using vemi_test::set_stored_search_path;
using vemi_test::take_error;
using vemi_test::windows_paths;

// A list whose normal form is empty. On Windows a lone separator is the root
// of the current drive, which stays: there only list separators vanish.
const char *const nothing = windows_paths ? ";" : "/";

std::string canonical(const char *path) {
  const vemi::owned_str out = vemi::canonicalize_path(path);
  EXPECT_TRUE(out);
  return out ? out.get() : "<null>";
}

std::vector<std::string> entries(const vemi::Argz &argz) {
  std::vector<std::string> result;
  for (const char *e = argz.next(nullptr); e != nullptr; e = argz.next(e))
    result.emplace_back(e);
  return result;
}

// The split form of `path`, which must not fail.
vemi::Argz split_path(const char *path) {
  std::optional<vemi::Argz> argz = vemi::argzize_path(path);
  EXPECT_TRUE(argz.has_value()) << path;
  return argz ? std::move(*argz) : vemi::Argz();
}

// The entries of the list `path`, written the POSIX way.
std::vector<std::string> split(const char *path) {
  return entries(split_path(host_list(path).c_str()));
}

using Strings = std::vector<std::string>;

// Entries written the POSIX way, in the host's form.
Strings host_entries(Strings list) {
  for (std::string &entry : list)
    entry = host_list(entry);
  return list;
}

// The lists are written the POSIX way, and on Windows with ';' and backslashes.
// Where the Windows form is not the POSIX one written so, it stands beside
// it: there a lone separator is the root of the current drive and two begin
// the name of a share, which stay.
TEST(Canonicalize, NormalFormTable) {
  const struct {
    const char *in, *out, *windows_out;
  } cases[] = {
      {"::a::b::", "a:b", nullptr},
      {"//usr//lib//", "/usr/lib", "\\\\usr\\lib"},
      {"a/:b", "a:b", nullptr},
      {":a", "a", nullptr},
      {"/usr/lib/:/", "/usr/lib:", "\\usr\\lib;\\"},
      {"a:/", "a:", "a;\\"},
      {"a:/:b", "a::b", "a;\\;b"},
      {"a:/:/:b", "a:::b", "a;\\;\\;b"},
      {"/", "", "\\"},
      {"//", "", "\\"},
      {":", "", nullptr},
      {"/:/", "", "\\;\\"},
      {"/usr/lib/:/opt//lib/", "/usr/lib:/opt/lib", nullptr},
      {"plain", "plain", nullptr},
      {"./rel/../x", "./rel/../x", nullptr},
  };
  for (const auto &c : cases) {
    const std::string out =
        windows_paths && c.windows_out != nullptr ? c.windows_out : host_list(c.out);
    EXPECT_EQ(canonical(host_list(c.in).c_str()), out) << "input '" << host_list(c.in) << "'";
  }
}

// The rules of both host families, whatever the host: the POSIX table above
// and the Windows one, whose roots the POSIX rules would destroy.
template <vemi::PathRules rules> std::string normal_form(const std::string &path) {
  std::string out(path.size() + 1, '\0');
  out.resize(vemi::normalise_path_list<rules>(path.c_str(), path.size(), out.data()));
  return out;
}

TEST(Canonicalize, PosixRulesOnEveryHost) {
  for (const auto &[in, out] :
       std::vector<std::pair<std::string, std::string>>{{"::a::b::", "a:b"},
                                                        {"//usr//lib//", "/usr/lib"},
                                                        {"a:/", "a:"},
                                                        {"a:/:b", "a::b"},
                                                        {"/", ""},
                                                        {"C:\\x\\", "C:\\x\\"},
                                                        {"a;b", "a;b"}})
    EXPECT_EQ(normal_form<vemi::posix_path_rules>(in), out) << "input '" << in << "'";
}

TEST(Canonicalize, WindowsRulesOnEveryHost) {
  for (const auto &[in, out] : std::vector<std::pair<std::string, std::string>>{
           {";;a;;b;;", "a;b"},
           {"C:\\dir\\\\sub\\", "C:\\dir\\sub"},
           {"C:/dir//sub/", "C:/dir/sub"},
           {"C:\\dir/\\sub", "C:\\dir\\sub"}, // mixed separators: a run keeps its last
           {"C:\\", "C:\\"},                  // the root of a drive stays
           {"C:\\\\", "C:\\"},
           {"C:/", "C:/"},
           {"C:", "C:"},         // the drive's current directory
           {"C:rel\\", "C:rel"}, // is not its root
           {"C:\\;C:rel;C:", "C:\\;C:rel;C:"},
           {"\\\\server\\share\\", "\\\\server\\share"}, // a share keeps its two
           {"//server/share", "//server/share"},
           {"\\\\\\server\\\\share", "\\\\server\\share"},
           {"\\\\?\\C:\\x", "\\\\?\\C:\\x"},
           {"\\", "\\"}, // the root of the current drive
           {"\\\\", "\\"},
           {"\\dir\\", "\\dir"},
           {"a:b", "a:b"}, // ':' separates nothing
           {";", ""},
           {"x;\\\\;y", "x;\\;y"},
       })
    EXPECT_EQ(normal_form<vemi::windows_path_rules>(in), out) << "input '" << in << "'";
}

TEST(Canonicalize, RefusesNullAndEmpty) {
  EXPECT_DEATH(vemi::canonicalize_path(""), "path && \\*path");
}

TEST(Argz, SplittingNeverYieldsAnEmptyEntry) {
  EXPECT_EQ(split("a:b"), (Strings{"a", "b"}));
  EXPECT_EQ(split("a:"), (Strings{"a"}));
  EXPECT_EQ(split("a::b"), (Strings{"a", "b"}));
  EXPECT_EQ(split(":a:::b::"), (Strings{"a", "b"}));
  EXPECT_EQ(split("/x/"), host_entries({"/x/"}));

  for (const char *empty : {"", ":", ":::"}) {
    const vemi::Argz argz = split_path(host_list(empty).c_str());
    EXPECT_EQ(argz.data(), nullptr) << "'" << empty << "'";
    EXPECT_EQ(argz.size(), 0u);
  }
}

TEST(Argz, SplitLayoutMatchesTheListWithoutEmptyFields) {
  vemi::Argz argz = split_path(host_list("/a:/bc").c_str());
  ASSERT_EQ(argz.size(), 7u);
  EXPECT_EQ(std::memcmp(argz.data(), host_list(std::string("/a\0/bc", 7)).data(), 7), 0);
  vemi::argz_stringify(argz, QX_PATHSEP_CHAR);
  EXPECT_EQ(std::string(argz.data()), host_list("/a:/bc"));
}

TEST(Argz, InsertEntryInFrontOfTheEntryHoldingThePosition) {
  // Vector "aa", "bb", "cc"; positions 0..8.
  const struct {
    std::size_t offset;
    Strings expected;
  } cases[] = {
      {0, {"X", "aa", "bb", "cc"}}, {1, {"X", "aa", "bb", "cc"}}, {2, {"X", "aa", "bb", "cc"}},
      {3, {"aa", "X", "bb", "cc"}}, {4, {"aa", "X", "bb", "cc"}}, {8, {"aa", "bb", "X", "cc"}},
  };
  for (const auto &c : cases) {
    vemi::Argz argz = split_path(host_list("aa:bb:cc").c_str());
    ASSERT_EQ(vemi::insert_argz_entry(argz, argz.data() + c.offset, "X"), 0);
    EXPECT_EQ(entries(argz), c.expected) << "offset " << c.offset;
  }

  vemi::Argz argz;
  ASSERT_EQ(vemi::insert_argz_entry(argz, nullptr, "first"), 0);
  ASSERT_EQ(vemi::insert_argz_entry(argz, nullptr, "second"), 0);
  EXPECT_EQ(entries(argz), (Strings{"first", "second"}));
}

TEST(Argz, PositionOutsideTheVectorIsAnUnknownError) {
  vemi::Argz argz = split_path(host_list("a:b").c_str());
  qx__set_last_error(nullptr);
  EXPECT_EQ(vemi::insert_argz_entry(argz, argz.data() + argz.size(), "X"), 1);
  EXPECT_TRUE(vemi::error_is(QX_ERROR_UNKNOWN));
  EXPECT_EQ(entries(argz), (Strings{"a", "b"}));
}

TEST(SearchPath, SetStoresTheNormalForm) {
  EXPECT_EQ(qx_dlsetsearchpath(host_list("/usr/lib/:/opt//lib/").c_str()), 0);
  EXPECT_EQ(search_path(), host_list("/usr/lib:/opt/lib"));

  EXPECT_EQ(qx_dlsetsearchpath(nothing), 0);
  ASSERT_NE(qx_dlgetsearchpath(), nullptr);
  EXPECT_EQ(search_path(), "");

  EXPECT_EQ(qx_dlsetsearchpath("/a"), 0);
  EXPECT_EQ(qx_dlsetsearchpath(""), 0);
  EXPECT_EQ(qx_dlgetsearchpath(), nullptr);
  EXPECT_EQ(qx_dlsetsearchpath("/a"), 0);
  EXPECT_EQ(qx_dlsetsearchpath(nullptr), 0);
  EXPECT_EQ(qx_dlgetsearchpath(), nullptr);
  EXPECT_EQ(take_error(), "");
}

TEST(SearchPath, AddKeepsTheDirectoryAsGiven) {
  EXPECT_EQ(qx_dladdsearchdir(host_list("/opt/lib/").c_str()), 0);
  EXPECT_EQ(search_path(), host_list("/opt/lib/"));

  ASSERT_EQ(qx_dlsetsearchpath(host_list("/a:/b").c_str()), 0);
  EXPECT_EQ(qx_dladdsearchdir(host_list("/opt/lib/").c_str()), 0);
  EXPECT_EQ(search_path(), host_list("/a:/b:/opt/lib/"));
}

TEST(SearchPath, AddNothingIsNoError) {
  ASSERT_EQ(qx_dlsetsearchpath("/a"), 0);
  const char *before = qx_dlgetsearchpath();
  EXPECT_EQ(qx_dladdsearchdir(nullptr), 0);
  EXPECT_EQ(qx_dladdsearchdir(""), 0);
  EXPECT_EQ(qx_dlgetsearchpath(), before);
  EXPECT_EQ(search_path(), "/a");
  EXPECT_EQ(take_error(), "");

  qx_dlsetsearchpath(nullptr);
  EXPECT_EQ(qx_dladdsearchdir(""), 0);
  EXPECT_EQ(qx_dlgetsearchpath(), nullptr);
}

TEST(SearchPath, InsertPositions) {
  const struct {
    std::size_t offset;
    const char *expected;
  } cases[] = {
      {0, "/x:/a:/b"}, // the first character
      {1, "/x:/a:/b"}, // inside '/a'
      {2, "/x:/a:/b"}, // the ':' lies in the directory in front of it
      {3, "/a:/x:/b"}, // the '/b'
      {4, "/a:/x:/b"},
  };
  for (const auto &c : cases) {
    ASSERT_EQ(qx_dlsetsearchpath(host_list("/a:/b").c_str()), 0);
    EXPECT_EQ(qx_dlinsertsearchdir(qx_dlgetsearchpath() + c.offset, host_list("/x").c_str()), 0);
    EXPECT_EQ(search_path(), host_list(c.expected)) << "offset " << c.offset;
  }
  EXPECT_EQ(take_error(), "");
}

TEST(SearchPath, InsertAtTheTerminatorIsAnInvalidPosition) {
  ASSERT_EQ(qx_dlsetsearchpath("/a:/b"), 0);
  const char *path = qx_dlgetsearchpath();
  EXPECT_EQ(qx_dlinsertsearchdir(path + 5, "/x"), 1);
  EXPECT_EQ(take_error(), "invalid search path insert position");
  EXPECT_EQ(qx_dlgetsearchpath(), path);
  EXPECT_EQ(search_path(), "/a:/b");

  // Also before anything else is looked at: an empty directory changes nothing.
  EXPECT_EQ(qx_dlinsertsearchdir(path + 5, ""), 1);
  EXPECT_TRUE(vemi::error_is(QX_ERROR_INVALID_POSITION));
  EXPECT_EQ(qx_dlinsertsearchdir(path - 1, "/x"), 1);
  EXPECT_EQ(search_path(), "/a:/b");
}

TEST(SearchPath, InsertWithAValidPositionAndNoDirectoryChangesNothing) {
  ASSERT_EQ(qx_dlsetsearchpath("/a:/b"), 0);
  const char *path = qx_dlgetsearchpath();
  EXPECT_EQ(qx_dlinsertsearchdir(path + 3, ""), 0);
  EXPECT_EQ(qx_dlinsertsearchdir(path + 3, nullptr), 0);
  EXPECT_EQ(qx_dlgetsearchpath(), path);
  EXPECT_EQ(take_error(), "");
}

TEST(SearchPath, InsertIntoNoPathOrAnEmptyOne) {
  const char elsewhere[] = "/a:/b";
  EXPECT_EQ(qx_dlinsertsearchdir(elsewhere, "/x"), 1);
  EXPECT_TRUE(vemi::error_is(QX_ERROR_INVALID_POSITION));
  EXPECT_EQ(qx_dlgetsearchpath(), nullptr);

  ASSERT_EQ(qx_dlsetsearchpath(nothing), 0);
  EXPECT_EQ(qx_dlinsertsearchdir(qx_dlgetsearchpath(), "/x"), 1);
  EXPECT_TRUE(vemi::error_is(QX_ERROR_INVALID_POSITION));
  EXPECT_EQ(search_path(), "");

  // A null position appends, like adding.
  qx__set_last_error(nullptr);
  EXPECT_EQ(qx_dlinsertsearchdir(nullptr, host_list("/x/").c_str()), 0);
  EXPECT_EQ(search_path(), host_list("/x/"));
  EXPECT_EQ(qx_dlinsertsearchdir(nullptr, host_list("/y").c_str()), 0);
  EXPECT_EQ(search_path(), host_list("/x/:/y"));
  EXPECT_EQ(take_error(), "");
}

// A stored path can hold empty fields ('a:/:/:b' normalises to 'a:::b'). A
// position then stands for the directory it lies in, not for a byte offset
// of the split form, which no longer matches the list.
TEST(SearchPath, InsertIntoAPathWithEmptyFields) {
  const struct {
    const char *set, *stored;
    std::size_t offset;
    const char *expected;
  } cases[] = {
      {"a:/:/:b", "a:::b", 4, "a:/x:b"}, // on the 'b'
      {"a:/:/:b", "a:::b", 3, "/x:a:b"}, // on a ':': the directory in front is 'a'
      {"a:/:/:b", "a:::b", 1, "/x:a:b"},
      {"a:/:/:b", "a:::b", 0, "/x:a:b"},
      {"a:/:bb:/:/:c", "a::bb:::c", 4, "a:/x:bb:c"},
      {"a:/:bb:/:/:c", "a::bb:::c", 6, "a:/x:bb:c"}, // the ':'s after 'bb' lie in 'bb'
      {"a:/:bb:/:/:c", "a::bb:::c", 8, "a:bb:/x:c"}, // the 'c'
      {"a:/", "a:", 1, "/x:a"},                      // a trailing ':'
  };
  for (const auto &c : cases) {
    set_stored_search_path(c.set, c.stored);
    ASSERT_EQ(search_path(), host_list(c.stored));
    ASSERT_LT(c.offset, std::strlen(qx_dlgetsearchpath()));
    EXPECT_EQ(qx_dlinsertsearchdir(qx_dlgetsearchpath() + c.offset, host_list("/x").c_str()), 0)
        << c.stored << " @" << c.offset << ": " << take_error();
    EXPECT_EQ(search_path(), host_list(c.expected)) << c.stored << " @" << c.offset;
  }
}

TEST(SearchPath, InsertSearchDirAtTheTerminatorMeansTheLastDirectory) {
  const std::string x = host_list("/x");
  ASSERT_EQ(qx_dlsetsearchpath(host_list("/a:/b").c_str()), 0);
  EXPECT_EQ(vemi::insert_search_dir(qx_dlgetsearchpath() + 5, x.c_str()), 0);
  EXPECT_EQ(search_path(), host_list("/a:/x:/b"));

  set_stored_search_path("a:/:/:b", "a:::b");
  EXPECT_EQ(vemi::insert_search_dir(qx_dlgetsearchpath() + 5, x.c_str()), 0);
  EXPECT_EQ(search_path(), host_list("a:/x:b"));

  // A path that is set but empty has no directory to stand in front of.
  ASSERT_EQ(qx_dlsetsearchpath(nothing), 0);
  EXPECT_EQ(vemi::insert_search_dir(qx_dlgetsearchpath(), x.c_str()), 0);
  EXPECT_EQ(search_path(), x);
}

TEST(SearchPath, InsertSearchDirPositionOutsideThePathStops) {
  ASSERT_EQ(qx_dlsetsearchpath("/a:/b"), 0);
  EXPECT_DEATH(vemi::insert_search_dir(qx_dlgetsearchpath() + 6, "/x"), "before");
  EXPECT_DEATH(vemi::insert_search_dir(qx_dlgetsearchpath() - 1, "/x"), "before");
  qx_dlsetsearchpath(nullptr);
  const char elsewhere[] = "/a";
  EXPECT_DEATH(vemi::insert_search_dir(elsewhere, "/x"), "!before");
}

int collect(char *filename, void *data1, void *) {
  static_cast<Strings *>(data1)->emplace_back(filename);
  return 0;
}

// A directory made only of '/' and ':' is kept as given and vanishes again
// when a search normalises the list. On Windows such a directory is made of
// ';' alone: a separator there is a root, which stays.
TEST(SearchPath, DirectoryWithAnEmptyNormalFormIsStoredAsGiven) {
  const std::vector<const char *> dirs = windows_paths ? std::vector<const char *>{";", ";;"}
                                                       : std::vector<const char *>{"/", ":", "//"};
  for (const char *dir : dirs) {
    SCOPED_TRACE(dir);
    qx_dlsetsearchpath(nullptr);
    EXPECT_EQ(qx_dladdsearchdir(dir), 0);
    EXPECT_EQ(search_path(), dir);

    ASSERT_EQ(qx_dlsetsearchpath(host_list("/a").c_str()), 0);
    EXPECT_EQ(qx_dladdsearchdir(dir), 0);
    EXPECT_EQ(search_path(), host_list("/a:") + dir);

    ASSERT_EQ(qx_dlsetsearchpath(host_list("/a").c_str()), 0);
    EXPECT_EQ(qx_dlinsertsearchdir(qx_dlgetsearchpath(), dir), 0);
    EXPECT_EQ(search_path(), dir + host_list(":/a"));

    ASSERT_EQ(qx_dlsetsearchpath(host_list("/a:/b").c_str()), 0);
    EXPECT_EQ(vemi::insert_search_dir(qx_dlgetsearchpath() + 3, dir), 0);
    EXPECT_EQ(search_path(), host_list("/a:") + dir + host_list(":/b"));
    EXPECT_EQ(take_error(), "");

    Strings seen;
    vemi::foreach_dirinpath(qx_dlgetsearchpath(), nullptr,
                            [&seen](char *dir) { return collect(dir, &seen, nullptr); });
    EXPECT_EQ(seen, host_entries({"/a", "/b"}));

    // Further changes still work on such a path.
    EXPECT_EQ(qx_dladdsearchdir(host_list("/c").c_str()), 0);
    seen.clear();
    vemi::foreach_dirinpath(qx_dlgetsearchpath(), nullptr,
                            [&seen](char *dir) { return collect(dir, &seen, nullptr); });
    EXPECT_EQ(seen, host_entries({"/a", "/b", "/c"}));
  }
}

// What adding and inserting give, written the slow way: split the path (empty
// fields vanish), put the directory in as one entry, join again.
struct PathModel {
  Strings entries;

  void assign(const std::string &normal) {
    entries.clear();
    for (std::size_t at = 0; at <= normal.size();) {
      std::size_t end = normal.find(QX_PATHSEP_CHAR, at);
      if (end == std::string::npos)
        end = normal.size();
      if (end > at)
        entries.push_back(normal.substr(at, end - at));
      at = end + 1;
    }
  }
  std::string joined() const {
    std::string out;
    for (std::size_t i = 0; i < entries.size(); ++i)
      out += (i > 0 ? vemi_test::pathsep : "") + entries[i];
    return out;
  }
};

// Long runs of adds with directories that hold empty fields of their own, set
// paths with empty fields, inserts and adds of a part of the path itself: the
// stored text is exactly what splitting, inserting and joining gives.
TEST(SearchPath, AddsAndInsertsGiveWhatSplittingAndJoiningGives) {
  const char *dirs[] = {"/a", "b/", "c::d", ":e", "f:", ":", "/", "//g//", "h"};
  const char *sets[] = {"/p:/q", "a:/:/:b", "/", "x:/", nullptr};
  unsigned seed = 12345;
  auto next = [&](unsigned n) {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 16) % n;
  };
  for (const char *set : sets) {
    SCOPED_TRACE(set != nullptr ? set : "<null>");
    ASSERT_EQ(qx_dlsetsearchpath(set != nullptr ? host_list(set).c_str() : nullptr), 0);
    std::string expected = search_path();
    bool has_path = set != nullptr;
    for (int step = 0; step < 300; ++step) {
      const std::string dir = host_list(dirs[next(sizeof dirs / sizeof *dirs)]);
      const std::string current = has_path ? std::string(qx_dlgetsearchpath()) : "";
      const unsigned what = next(10);
      if (!has_path) {
        ASSERT_EQ(qx_dladdsearchdir(dir.c_str()), 0);
        expected = dir;
      } else if (what == 0 && !current.empty()) {
        // Insert in front of the directory that holds a position.
        const std::size_t offset = next(static_cast<unsigned>(current.size()));
        ASSERT_EQ(qx_dlinsertsearchdir(qx_dlgetsearchpath() + offset, dir.c_str()), 0);
        PathModel m;
        m.assign(current);
        std::size_t seen = 0; // directories that begin at or before the position
        for (std::size_t i = 0; i <= offset; ++i)
          if (current[i] != QX_PATHSEP_CHAR && (i == 0 || current[i - 1] == QX_PATHSEP_CHAR))
            ++seen;
        m.entries.insert(m.entries.begin() + static_cast<long>(seen > 0 ? seen - 1 : 0), dir);
        expected = m.joined();
      } else if (what == 1 && current.size() < 200) {
        // The path's own tail, added to itself.
        const std::size_t offset =
            current.empty() ? 0 : next(static_cast<unsigned>(current.size()));
        const std::string tail = current.substr(offset);
        if (tail.empty())
          continue;
        ASSERT_EQ(qx_dladdsearchdir(qx_dlgetsearchpath() + offset), 0);
        PathModel m;
        m.assign(current);
        m.entries.push_back(tail);
        expected = m.joined();
      } else {
        ASSERT_EQ(qx_dladdsearchdir(dir.c_str()), 0);
        PathModel m;
        m.assign(current);
        m.entries.push_back(dir);
        expected = m.joined();
      }
      has_path = true;
      ASSERT_EQ(search_path(), expected) << "step " << step;
    }
    EXPECT_EQ(take_error(), "");
  }
}

// A long run of adds requests memory in proportion to the path it builds:
// the buffer grows by doubling instead of being copied at every add.
TEST(SearchPath, LongRunOfAddsIsLinear) {
  constexpr int adds = 100000;
  vemi::seam::reset();
  for (int i = 0; i < adds; ++i)
    ASSERT_EQ(qx_dladdsearchdir("/opt/x"), 0);
  const std::size_t length = std::strlen(qx_dlgetsearchpath());
  EXPECT_EQ(length, adds * 7u - 1);
  // Each add also allocates the directory's normal form.
  EXPECT_LT(vemi::seam::bytes(), 4 * length + adds * 8u);
  EXPECT_LT(vemi::seam::count(), static_cast<unsigned long>(adds) + 100);
}

} // namespace

// The new path may be a tail of the current one: it is read before the old
// string is freed.
TEST(SetSearchPath, ArgumentPointingIntoTheCurrentPath) {
  using vemi_test::host_list;
  ASSERT_EQ(qx_dlsetsearchpath(host_list("/a//:/b/").c_str()), 0);
  ASSERT_EQ(vemi_test::search_path(), host_list("/a:/b"));
  ASSERT_EQ(qx_dlsetsearchpath(qx_dlgetsearchpath() + 3), 0);
  EXPECT_EQ(vemi_test::search_path(), host_list("/b"));
  ASSERT_EQ(qx_dlsetsearchpath(qx_dlgetsearchpath()), 0);
  EXPECT_EQ(vemi_test::search_path(), host_list("/b"));
  ASSERT_EQ(qx_dlsetsearchpath(nullptr), 0);
}
