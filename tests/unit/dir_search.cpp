// The directory search driver, the stream worker and the standard lists.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "foundation/alloc_seam.hpp"
#include "foundation/error.hpp"
#include "location/dir_search.hpp"
#include "state.hpp"
#include "vemi_test.hpp"

namespace {

using Strings = std::vector<std::string>;
using vemi_test::host_list;
using vemi_test::host_name;
using vemi_test::path_list;
using vemi_test::ScopedEnv;
using vemi_test::TempDir;
using vemi_test::windows_paths;

// Names written the POSIX way, in the host's form.
Strings host_names(Strings names) {
  for (std::string &name : names)
    name = host_list(name);
  return names;
}

struct Recorder {
  Strings candidates;
  std::vector<const char *> buffers;
  int stop_at = -1; // index of the call that returns `result`
  int result = 0;
};

int record(char *filename, void *data1, void *data2) {
  auto *r = static_cast<Recorder *>(data1);
  EXPECT_EQ(data2, &r->stop_at);
  r->candidates.emplace_back(filename);
  r->buffers.push_back(filename);
  return static_cast<int>(r->candidates.size()) - 1 == r->stop_at ? r->result : 0;
}

int search(const char *path, const char *base, Recorder &r) {
  return vemi::foreach_dirinpath(path, base,
                                 [&r](char *filename) { return record(filename, &r, &r.stop_at); });
}

// A search of the list `path`, written the POSIX way.
int search(const std::string &path, const char *base, Recorder &r) {
  const std::string list = host_list(path);
  return search(list.c_str(), base, r);
}

TEST(ForeachDirInPath, CandidatesAreDirectorySlashBaseName) {
  Recorder r;
  EXPECT_EQ(search(std::string("/usr/lib/:/opt//lib/"), "libfoo.qa", r), 0);
  EXPECT_EQ(r.candidates, host_names({"/usr/lib/libfoo.qa", "/opt/lib/libfoo.qa"}));
  EXPECT_EQ(qx__get_last_error(), nullptr);
}

TEST(ForeachDirInPath, NoBaseNameGivesTheDirectories) {
  for (const char *base : {static_cast<const char *>(nullptr), ""}) {
    Recorder r;
    EXPECT_EQ(search(std::string("/usr/lib/:/opt//lib/"), base, r), 0);
    EXPECT_EQ(r.candidates, host_names({"/usr/lib", "/opt/lib"}));
  }
}

// A list whose normal form only drops empty fields is walked as it stands;
// with a trailing '/' the same list is walked through its normal form. On
// Windows a separator alone at the end is the root of the current drive, a
// directory of its own.
TEST(ForeachDirInPath, AListWithOnlyEmptyFieldsToDropGivesItsNormalFormsDirectories) {
  const struct {
    const char *list;
    Strings candidates;
    std::optional<Strings> windows_slashed; // with the '/', on Windows, where not the same
  } cases[] = {
      {"/a::/b", {"/a/x", "/b/x"}, {}},
      {":/a", {"/a/x"}, {}},
      {"/a:", {"/a/x"}, Strings{"/a/x", "/x"}},
      {"/a/b:/c", {"/a/b/x", "/c/x"}, {}},
      {":::", {}, Strings{"/x"}},
      {"rel:./d", {"rel/x", "./d/x"}, {}},
      {"/only", {"/only/x"}, {}},
  };
  for (const auto &c : cases) {
    for (const bool slashed : {false, true}) {
      const std::string list = std::string(c.list) + (slashed ? "/" : "");
      Recorder r;
      EXPECT_EQ(search(list, "x", r), 0);
      const bool windows_form = windows_paths && slashed && c.windows_slashed.has_value();
      EXPECT_EQ(r.candidates, host_names(windows_form ? *c.windows_slashed : c.candidates))
          << host_list(list);
    }
  }
}

// On Windows a list made of separators alone names the root of the current
// drive: there only list separators vanish.
TEST(ForeachDirInPath, PathEmptyAfterNormalisingCallsNoWorker) {
  const std::vector<const char *> paths = windows_paths
                                              ? std::vector<const char *>{";", ";;;"}
                                              : std::vector<const char *>{"/", "::", "/:/"};
  for (const char *path : paths) {
    Recorder r;
    EXPECT_EQ(search(path, "x", r), 0);
    EXPECT_TRUE(r.candidates.empty());
    EXPECT_EQ(qx__get_last_error(), nullptr) << path;
  }
}

TEST(ForeachDirInPath, NoPathIsFileNotFound) {
  for (const char *path : {static_cast<const char *>(nullptr), ""}) {
    qx__set_last_error(nullptr);
    Recorder r;
    EXPECT_EQ(search(path, "x", r), 0);
    EXPECT_TRUE(r.candidates.empty());
    EXPECT_TRUE(vemi::error_is(QX_ERROR_FILE_NOT_FOUND));
  }
}

TEST(ForeachDirInPath, FirstNonZeroWorkerResultEndsTheSearch) {
  for (int result : {-1, 1, 42}) {
    Recorder r;
    r.stop_at = 1;
    r.result = result;
    EXPECT_EQ(search(std::string("/a:/b:/c"), "x", r), result);
    EXPECT_EQ(r.candidates, host_names({"/a/x", "/b/x"}));
  }
}

TEST(ForeachDirInPath, OneBufferServesUntilALongerCandidateNeedsMore) {
  Recorder r;
  search(std::string("/long/directory:/s:/long/directory/x:/t/"), "f", r);
  ASSERT_EQ(r.buffers.size(), 4u);
  EXPECT_EQ(r.buffers[1], r.buffers[0]); // shorter: reused
  EXPECT_EQ(r.buffers[3], r.buffers[2]); // never shrinks after growing
  EXPECT_EQ(r.candidates, host_names({"/long/directory/f", "/s/f", "/long/directory/x/f", "/t/f"}));
}

int truncate_candidate(char *filename, void *data1, void *) {
  static_cast<Strings *>(data1)->emplace_back(filename);
  filename[1] = '\0'; // workers may write into the buffer
  return 0;
}

TEST(ForeachDirInPath, WorkerMayChangeTheCandidate) {
  Strings seen;
  vemi::foreach_dirinpath(host_list("/aaa:/bb").c_str(), "name", [&seen](char *filename) {
    return truncate_candidate(filename, &seen, nullptr);
  });
  EXPECT_EQ(seen, host_names({"/aaa/name", "/bb/name"}));
}

int replace_user_path(char *filename, void *data1, void *) {
  static_cast<Strings *>(data1)->emplace_back(filename);
  qx_dlsetsearchpath(host_list("/elsewhere:/and/more:/and/more/still").c_str());
  return 0;
}

TEST(ForeachDirInPath, WalksAPrivateCopyOfTheList) {
  ASSERT_EQ(qx_dlsetsearchpath(host_list("/one:/two:/three").c_str()), 0);
  Strings seen;
  vemi::foreach_dirinpath(vemi::state.user_search_path, nullptr, [&seen](char *filename) {
    return replace_user_path(filename, &seen, nullptr);
  });
  EXPECT_EQ(seen, host_names({"/one", "/two", "/three"}));
}

struct Found {
  vemi::owned_str dir;
  std::FILE *file = nullptr;
  ~Found() {
    if (file != nullptr)
      std::fclose(file);
  }
};

// find_file as the worker of a search, storing into `found`.
auto find_into(Found &found) {
  return [&found](char *filename) { return vemi::find_file(filename, found.dir, found.file); };
}

TEST(FindFile, StoresTheDirectoryAndLeavesTheStreamOpen) {
  TempDir tmp;
  tmp.write("opt/lib/libfoo.qa", "content\n");
  tmp.mkdir("usr/lib");
  const std::string path =
      path_list({tmp / host_name("usr/lib"), tmp / "missing", tmp / host_name("opt/lib")});

  Found found;
  found.dir.reset(qx__strdup("an older directory")); // freed by the worker
  EXPECT_EQ(vemi::foreach_dirinpath(path.c_str(), "libfoo.qa", find_into(found)), 1);
  ASSERT_NE(found.file, nullptr);
  ASSERT_NE(found.dir, nullptr);
  EXPECT_EQ(std::string(found.dir.get()), tmp / host_name("opt/lib"));
  char line[32] = {};
  ASSERT_NE(std::fgets(line, sizeof line, found.file), nullptr);
  EXPECT_STREQ(line, "content\n");
}

TEST(FindFile, NothingOpenedLeavesNoStream) {
  TempDir tmp;
  Found found;
  found.file = reinterpret_cast<std::FILE *>(&found); // overwritten with null
  const std::string path = path_list({tmp / "a", tmp / "b"});
  EXPECT_EQ(vemi::foreach_dirinpath(path.c_str(), "nothing.qa", find_into(found)), 0);
  EXPECT_EQ(found.file, nullptr);
  EXPECT_EQ(found.dir, nullptr);
}

#ifdef _WIN32
// Holds the file `name` open without sharing it: nobody else can open it.
class Unshared {
public:
  explicit Unshared(const std::string &name)
      : handle_(CreateFileA(name.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr)) {}
  ~Unshared() {
    if (handle_ != INVALID_HANDLE_VALUE)
      CloseHandle(handle_);
  }
  Unshared(const Unshared &) = delete;
  Unshared &operator=(const Unshared &) = delete;
  bool held() const { return handle_ != INVALID_HANDLE_VALUE; }

private:
  HANDLE handle_;
};
#endif

// A link to nothing; on Windows, where a plain user makes no symbolic link,
// a file that another handle holds without sharing.
TEST(FindFile, CandidateThatCannotBeOpenedIsSkipped) {
  TempDir tmp;
  tmp.mkdir("a");
#ifdef _WIN32
  const Unshared unopenable(tmp.write(host_name("a/x.qa"), "held"));
  ASSERT_TRUE(unopenable.held());
#else
  ASSERT_EQ(::symlink((tmp / "nowhere").c_str(), (tmp / "a/x.qa").c_str()), 0);
#endif
  tmp.write("b/x.qa", "open");
  Found found;
  const std::string path = path_list({tmp / "a", tmp / "b"});
  EXPECT_EQ(vemi::foreach_dirinpath(path.c_str(), "x.qa", find_into(found)), 1);
  ASSERT_NE(found.dir, nullptr);
  EXPECT_EQ(std::string(found.dir.get()), tmp / "b");
}

TEST(FindFile, FileInTheRootKeepsItsSlash) {
  // Only the worker sees such a name: normal path lists never hold '/'. The
  // root is a directory, which no longer counts as found.
  char name[] = "/";
  Found found;
  EXPECT_EQ(vemi::find_file(name, found.dir, found.file), 0);
  EXPECT_EQ(found.dir, nullptr);
  EXPECT_EQ(found.file, nullptr);
}

// Directories, FIFOs and devices named like the descriptor, early on the
// path, by themselves or through links: each is passed over without blocking
// or reading, and the real descriptor later on the path is found. Windows
// has no FIFOs, and no links for a plain user: there a directory is passed
// over, and the devices it keeps in every directory ("NUL") are told apart.
TEST(FindFile, OnlyARegularFileCountsAsFound) {
  vemi_test::HangGuard guard;
  TempDir tmp;
  tmp.mkdir("dir/x.qa");
  struct Kind {
    std::string name;
    vemi::FileKind kind;
    const char *words;
  };
  std::vector<Kind> kinds{
      Kind{tmp / host_name("dir/x.qa"), vemi::FileKind::directory, "a directory"},
      Kind{tmp / host_name("real/x.qa"), vemi::FileKind::regular, "a regular file"},
      Kind{tmp / "none", vemi::FileKind::missing, "missing"}};
#ifdef _WIN32
  const std::string path = path_list({tmp / "dir", tmp / "real"});
  kinds.push_back(Kind{tmp / "NUL", vemi::FileKind::character_device, "a character device"});
#else
  tmp.mkdir("fifo");
  ASSERT_EQ(::mkfifo((tmp / "fifo/x.qa").c_str(), 0600), 0);
  std::string path;
  for (const char *device : {"/dev/null", "/dev/zero", "/dev/urandom"}) {
    const std::string where = tmp.mkdir(std::string("dev") + std::to_string(path.size()));
    ASSERT_EQ(::symlink(device, (where + "/x.qa").c_str()), 0);
    path += where + ":";
  }
  tmp.mkdir("linked");
  ASSERT_EQ(::symlink((tmp / "fifo/x.qa").c_str(), (tmp / "linked/x.qa").c_str()), 0);
  path += tmp / "dir:" + tmp / "fifo:" + tmp / "linked:" + tmp / "real";
  kinds.push_back(Kind{tmp / "linked/x.qa", vemi::FileKind::fifo, "a FIFO"});
  kinds.push_back(Kind{"/dev/null", vemi::FileKind::character_device, "a character device"});
#endif
  tmp.write("real/x.qa", "dlname='m'\n");

  Found found;
  EXPECT_EQ(vemi::foreach_dirinpath(path.c_str(), "x.qa", find_into(found)), 1);
  ASSERT_NE(found.dir, nullptr);
  EXPECT_EQ(std::string(found.dir.get()), tmp / "real");

  for (const Kind &k : kinds) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(vemi::file_kind(k.name.c_str()), k.kind);
    EXPECT_STREQ(vemi::describe_file_kind(k.kind), k.words);
    EXPECT_EQ(vemi::is_readable_regular_file(k.name.c_str()), k.kind == vemi::FileKind::regular);
  }
}

TEST(SearchList, StandardOrderReadsTheEnvironmentAfresh) {
  ScopedEnv lib(QX_LIBRARY_PATH_VAR, "/from/lib/var");
  ScopedEnv mod(QX_MODULE_PATH_VAR, nullptr);
  EXPECT_EQ(vemi::search_list(0), nullptr);
  EXPECT_STREQ(vemi::search_list(1), "/from/lib/var");
  EXPECT_EQ(vemi::search_list(2), nullptr);
  EXPECT_STREQ(vemi::search_list(vemi::search_list_system), QX_SYS_SEARCH_PATH);

  ASSERT_EQ(qx_dlsetsearchpath("/user"), 0);
  setenv(QX_MODULE_PATH_VAR, "/from/module/var", 1);
  setenv(QX_LIBRARY_PATH_VAR, "/changed", 1);
  EXPECT_STREQ(vemi::search_list(0), "/user");
  EXPECT_STREQ(vemi::search_list(1), "/changed");
  EXPECT_STREQ(vemi::search_list(2), "/from/module/var");
}

TEST(SearchList, SystemPathNamesSeparateDirectories) {
  Recorder r;
  search(vemi::search_list(vemi::search_list_system), nullptr, r);
#ifdef QX_HOST_PROFILE_REFERENCE
  EXPECT_EQ(r.candidates, (Strings{"/lib", "/usr/lib", "/usr/local/lib"}));
#elif defined(_WIN32)
  // One directory: before start-up the built-in one, after it the system
  // directory the host gives.
  EXPECT_EQ(r.candidates, (Strings{QX_SYS_SEARCH_PATH}));
  ASSERT_EQ(qx_dlinit(), 0);
  r = Recorder();
  search(vemi::search_list(vemi::search_list_system), nullptr, r);
  EXPECT_EQ(r.candidates, (Strings{vemi_test::host_system_directory()}));
  ASSERT_EQ(qx_dlexit(), 0);
#else
  EXPECT_GE(r.candidates.size(), 2u);
#endif
}

} // namespace
