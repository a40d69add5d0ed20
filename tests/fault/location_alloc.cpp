// Out of memory in path lists, the directory search and the enumeration:
// every allocation is failed in turn, and each run must end in the
// documented state with nothing leaked.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "foundation/alloc_seam.hpp"
#include "foundation/error.hpp"
#include "location/dir_search.hpp"
#include "location/path_list.hpp"
#include "state.hpp"
#include "vemi_test.hpp"

namespace {

using Strings = std::vector<std::string>;
using vemi_test::host_list;
using vemi_test::host_name;
using vemi_test::path_list;
using vemi_test::search_path;
using vemi_test::TempDir;
namespace seam = vemi::seam;

// Failures return to the caller instead of ending the process.
void install_hook() { vemi::state.alloc_die_hook = qx__alloc_die_callback; }

void touch(const std::string &path) { ::close(::open(path.c_str(), O_CREAT | O_WRONLY, 0644)); }

int collect(const char *name, void *data) {
  static_cast<Strings *>(data)->emplace_back(name);
  return 0;
}

TEST(LocationAlloc, SplittingAndInsertingReportNoMemoryWithoutTheHook) {
  // The vectors use the runtime allocator directly: no hook, also before
  // the library is initialised.
  const std::string list = host_list("/a:/b");
  seam::fail_nth(1);
  EXPECT_FALSE(vemi::argzize_path(list.c_str()).has_value());
  EXPECT_TRUE(vemi::error_is(QX_ERROR_NO_MEMORY));

  seam::fail_nth(0);
  std::optional<vemi::Argz> argz = vemi::argzize_path(list.c_str());
  ASSERT_TRUE(argz.has_value());
  qx__set_last_error(nullptr);
  for (char *before : {static_cast<char *>(nullptr), argz->data() + 3}) {
    seam::fail_nth(1);
    EXPECT_EQ(vemi::insert_argz_entry(*argz, before, "/x"), 1);
    EXPECT_TRUE(vemi::error_is(QX_ERROR_NO_MEMORY));
    EXPECT_EQ(argz->size(), 6u);
    EXPECT_EQ(std::memcmp(argz->data(), host_list(std::string("/a\0/b", 6)).data(), 6), 0);
  }
  seam::fail_nth(0);
}

TEST(LocationAlloc, SetSearchPathLeavesThePathCleared) {
  install_hook();
  ASSERT_EQ(qx_dlsetsearchpath("/old"), 0);
  seam::fail_nth(1);
  EXPECT_EQ(qx_dlsetsearchpath("/new:/path"), 1);
  seam::fail_nth(0);
  EXPECT_EQ(qx_dlgetsearchpath(), nullptr);
  EXPECT_TRUE(vemi::error_is(QX_ERROR_NO_MEMORY));
}

TEST(LocationAlloc, AddOrInsertFailsWithThePathUnchanged) {
  install_hook();
  // The lists are written the POSIX way.
  struct Case {
    const char *set;    // null: no path
    const char *stored; // the path as it is stored, empty fields and all
    std::size_t offset; // position of `before`; npos appends
    const char *after;  // the path once it succeeds
  };
  const std::size_t append = std::string::npos;
  const std::string x = host_list("/x/");
  for (const Case &c :
       {Case{nullptr, nullptr, append, "/x/"}, Case{"/a:/b", "/a:/b", append, "/a:/b:/x/"},
        Case{"/a:/b", "/a:/b", 3, "/a:/x/:/b"}, Case{"a:/:/:b", "a:::b", 4, "a:/x/:b"}}) {
    SCOPED_TRACE(c.set != nullptr ? c.set : "<null>");
    bool succeeded = false;
    for (unsigned long n = 1; !succeeded && n < 100; ++n) {
      if (c.set == nullptr) {
        ASSERT_EQ(qx_dlsetsearchpath(nullptr), 0);
      } else {
        vemi_test::set_stored_search_path(c.set, c.stored);
        ASSERT_EQ(search_path(), host_list(c.stored));
      }
      const std::string before_call = search_path();
      const char *path = qx_dlgetsearchpath();
      const char *before = c.offset == append ? nullptr : path + c.offset;
      qx__set_last_error(nullptr);
      seam::fail_nth(n);
      const int result = qx_dlinsertsearchdir(before, x.c_str());
      const unsigned long failed = seam::failures();
      seam::fail_nth(0);
      if (failed == 0) {
        EXPECT_EQ(result, 0);
        EXPECT_EQ(search_path(), host_list(c.after));
        succeeded = true;
      } else {
        EXPECT_EQ(result, 1) << "allocation " << n;
        EXPECT_EQ(qx_dlgetsearchpath(), path) << "allocation " << n;
        EXPECT_EQ(search_path(), before_call);
        EXPECT_TRUE(vemi::error_is(QX_ERROR_NO_MEMORY)) << "allocation " << n;
      }
    }
    EXPECT_TRUE(succeeded);
  }
}

int record(char *filename, void *data1, void *) {
  static_cast<Strings *>(data1)->emplace_back(filename);
  return 0;
}

TEST(LocationAlloc, SearchEndsWithResultZero) {
  install_hook();
  const Strings all{host_name("/a/name"), host_name("/a/much/longer/directory/name")};
  const std::string list = host_list("/a:/a/much/longer/directory");
  bool succeeded = false;
  for (unsigned long n = 1; !succeeded && n < 100; ++n) {
    Strings seen;
    qx__set_last_error(nullptr);
    seam::fail_nth(n);
    const int result = vemi::foreach_dirinpath(
        list.c_str(), "name", [&seen](char *filename) { return record(filename, &seen, nullptr); });
    const unsigned long failed = seam::failures();
    seam::fail_nth(0);
    EXPECT_EQ(result, 0);
    if (failed == 0) {
      EXPECT_EQ(seen, all);
      succeeded = true;
    } else {
      EXPECT_TRUE(vemi::error_is(QX_ERROR_NO_MEMORY)) << "allocation " << n;
      ASSERT_LT(seen.size(), all.size());
      EXPECT_EQ(seen, Strings(all.begin(), all.begin() + static_cast<long>(seen.size())));
    }
  }
  EXPECT_TRUE(succeeded);
}

TEST(LocationAlloc, FindFileWithoutMemoryForTheDirectory) {
  install_hook();
  TempDir tmp;
  char name[256];
  std::snprintf(name, sizeof name, "%s", tmp.write("lib/x.qa", "x").c_str());
  vemi::owned_str dir(qx__strdup("old"));
  std::FILE *file = nullptr;
  seam::fail_nth(1);
  EXPECT_EQ(vemi::find_file(name, dir, file), -1);
  seam::fail_nth(0);
  EXPECT_EQ(dir, nullptr); // the old string is gone all the same
  ASSERT_NE(file, nullptr);
  EXPECT_TRUE(vemi::error_is(QX_ERROR_NO_MEMORY));
  std::fclose(file);
}

// A directory whose listing runs out of memory reports nothing; the
// enumeration goes on with the next directory.
TEST(LocationAlloc, EnumerationSkipsTheDirectoryThatRanOutOfMemory) {
  install_hook();
  TempDir tmp;
  Strings first, second;
  tmp.mkdir("one");
  tmp.mkdir("two");
  for (int i = 0; i < 600; ++i) { // enough to make the lists grow
    const std::string stem = "libmodule-with-a-long-name-" + std::to_string(1000 + i);
    touch(tmp / ("one/" + stem + ".so.1"));
    touch(tmp / ("one/" + stem + ".qa"));
    first.push_back(tmp / host_name("one/" + stem));
  }
  for (const char *name : {"alpha.qa", "beta.so.2"}) {
    touch(tmp / "two" + "/" + name);
  }
  second = {tmp / host_name("two/alpha"), tmp / host_name("two/beta")};
  Strings all = first;
  all.insert(all.end(), second.begin(), second.end());
  const std::string path = path_list({tmp / "one", tmp / "two"});

  bool succeeded = false, saw_first_skipped = false, saw_second_skipped = false;
  for (unsigned long n = 1; !succeeded && n < 1000; ++n) {
    Strings names;
    qx__set_last_error(nullptr);
    seam::fail_nth(n);
    const int result = qx_dlforeachfile(path.c_str(), collect, &names);
    const unsigned long failed = seam::failures();
    seam::fail_nth(0);
    EXPECT_EQ(result, 0);
    if (failed == 0) {
      EXPECT_EQ(names, all);
      succeeded = true;
      continue;
    }
    EXPECT_TRUE(vemi::error_is(QX_ERROR_NO_MEMORY)) << "allocation " << n;
    if (names == second)
      saw_first_skipped = true;
    else if (names == first)
      saw_second_skipped = true;
    else
      EXPECT_TRUE(names.empty()) << "allocation " << n << ": " << names.size() << " names";
  }
  EXPECT_TRUE(succeeded);
  EXPECT_TRUE(saw_first_skipped);
  EXPECT_TRUE(saw_second_skipped);
}

} // namespace
