// Hostile and odd inputs: broken descriptor files, dependency cycles and
// chains deeper than the library follows, search lists of thousands of
// directories, names with blanks, very long paths, and modules whose own
// libraries are missing. None may crash, hang or leak, and each ends in its
// own documented result.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "foundation/alloc_seam.hpp"
#include "foundation/error.hpp"
#include "handle_list.hpp"
#include "modules/handle_record.hpp"
#include "modules/observer.hpp"
#include "modules/trial.hpp"
#include "state.hpp"
#include "vemi.h"
#include "vemi_test.hpp"

namespace {

using namespace std::string_literals;
using vemi::state;
using vemi_test::dirsep;
using vemi_test::host_name;
using vemi_test::open_list;
using vemi_test::pathsep;
using vemi_test::ScopedEnv;
using vemi_test::TempDir;
using vemi_test::windows_paths;
using Strings = std::vector<std::string>;

std::string text(const char *p) { return p != nullptr ? p : "<null>"; }
std::string module_file(const std::string &stem) { return stem + QX_MODULE_EXT; }

// Runs the trial through the system dynamic loader alone.
qx_dlhandle *open_through_the_host_alone(const std::string &path) {
  qx_dlhandle *record = static_cast<qx_dlhandle *>(qx__zalloc(sizeof(qx_dlhandle)));
  qx_dlhandle *trial = record;
  const qx_dlvtable *host = qx_dlloader_find("qx_dlopen");
  if (host == nullptr || vemi::tryall_dlopen(&trial, path.c_str(), nullptr, host) != 0) {
    vemi::free_handle_record(record);
    return nullptr;
  }
  return trial; // not expected: the callers only hand in files the host refuses
}

std::string replace_all(std::string s, const std::string &from, const std::string &to) {
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
  return s;
}

int collect(const char *name, void *data) {
  static_cast<Strings *>(data)->emplace_back(name);
  return 0;
}

class Hostile : public testing::Test {
protected:
  void SetUp() override {
    ASSERT_EQ(qx_dlinit(), 0);
    before_ = open_list();
  }
  void TearDown() override { EXPECT_EQ(qx_dlexit(), 0); }

  // Closes `h` and checks that the handle list is as it was before the test.
  void close(qx_dlhandle *h) {
    EXPECT_EQ(qx_dlclose(h), 0);
    EXPECT_EQ(open_list(), before_);
  }
  void expect_nothing_opened() { EXPECT_EQ(open_list(), before_); }

  std::string module_copy(const std::string &where) {
    return tmp_.copy(vemi_test::fixture("fixture_a"), where);
  }

  TempDir tmp_;
  ScopedEnv library_path_{QX_LIBRARY_PATH_VAR, nullptr};
  ScopedEnv module_path_{QX_MODULE_PATH_VAR, nullptr};
  std::vector<qx_dlhandle *> before_;
};

// ---------------------------------------------------------------------------
// Descriptor files. @DIR@ stands for the test's directory, @MOD@ for the
// module file name; the module lies in @DIR@/lib only, so a descriptor opens
// it only through a `libdir` line that was read correctly.

struct DescriptorCase {
  const char *name;
  std::string content;
  const char *error; // null: the module opens
};

std::string garbage(std::size_t n) {
  std::string bytes(n, '\0');
  std::uint32_t x = 2463534242u;
  for (char &c : bytes) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x & 0xff);
  }
  return bytes;
}

constexpr const char *cannot_open = "can't open the module";

std::vector<DescriptorCase> descriptor_cases() {
  const std::string lib = "libdir='@DIR@/lib'\n";
  const std::string dlname = "dlname='@MOD@'\n";
  const std::string megabyte(1 << 20, 'x');
  const char *fnf = "file not found";
  // A descriptor that cannot be read, or names no module, ends the open.
  const char *cannot = cannot_open;
  return {
      {"plain", dlname + lib, nullptr},
      // The reader sees a line up to its first NUL byte.
      {"nul_inside_a_value", "dlname='@MOD\0@'\n"s + lib, cannot},
      {"nul_after_a_value", "dlname='@MOD@'\0 and more\n"s + lib, nullptr},
      {"nul_line", "\0\n"s + dlname + lib, nullptr},
      {"nul_before_a_key", dlname + "\0"s + lib, fnf},
      // A ^Z byte is an ordinary one: the lines behind it are read.
      {"ctrl_z_line", dlname + "\x1a\n" + lib, nullptr},
      {"ctrl_z_in_a_comment", "#\x1a\n" + dlname + lib, nullptr},
      // The value ends at its closing quote; "installed=no\r\n" is no
      // installed line, so the module stays installed.
      {"crlf_line_ends", "dlname='@MOD@'\r\nlibdir='@DIR@/lib'\r\ninstalled=no\r\n", nullptr},
      {"megabyte_comment", "#" + megabyte + "\n" + dlname + lib, nullptr},
      {"megabyte_unknown_line", "x=" + megabyte + "\n" + dlname + lib, nullptr},
      {"megabyte_value", lib + "dlname='" + megabyte + "'\n", fnf},
      {"no_newline_at_end", lib + "dlname='@MOD@'", nullptr},
      {"three_byte_value_at_end", lib + "dlname='a'", cannot},
      {"installed_no_without_newline", dlname + lib + "installed=no", nullptr},
      {"unbalanced_opening_quote", "dlname='@MOD@\n" + lib, cannot},
      {"unbalanced_closing_quote", "dlname=@MOD@'\n" + lib, cannot},
      {"unquoted_value", dlname + "libdir=@DIR@/lib\n", cannot},
      {"quotes_only", "dlname='''\n" + lib, fnf},
      {"binary_garbage", garbage(64 * 1024), cannot},
      {"empty_file", "", cannot},
      {"only_newlines", "\n\n\n", cannot},
  };
}

TEST_F(Hostile, DescriptorFiles) {
  module_copy("lib/" + module_file("m"));
  // The libdir as written, then the host's separator.
  const std::string opened = tmp_.path() + "/lib" + dirsep + module_file("m");
  for (const DescriptorCase &c : descriptor_cases()) {
    SCOPED_TRACE(c.name);
    std::string content = replace_all(c.content, "@DIR@", tmp_.path());
    content = replace_all(content, "@MOD@", module_file("m"));
    const std::string path = tmp_.write(std::string(c.name) + QX_DESCRIPTOR_EXT, content);
    qx_dlerror();
    qx_dlhandle *h = qx_dlopen(path.c_str());
    if (c.error == nullptr) {
      ASSERT_NE(h, nullptr) << text(qx_dlerror());
      EXPECT_EQ(text(h->info.filename), opened);
      EXPECT_EQ(qx_dlerror(), nullptr);
      close(h);
    } else {
      EXPECT_EQ(h, nullptr);
      EXPECT_EQ(text(qx_dlerror()), c.error);
      // The detail names the file, and the line where there is one to name.
      if (std::string(c.error) == cannot_open) {
        EXPECT_NE(text(qx_dlerror_detail()).find("cause: " + path), std::string::npos)
            << text(qx_dlerror_detail());
      }
      expect_nothing_opened();
    }
    EXPECT_EQ(qx_dlgetsearchpath(), nullptr);
  }
}

TEST_F(Hostile, DescriptorThatIsADirectory) {
  const std::string dir = tmp_.mkdir("dir" QX_DESCRIPTOR_EXT);
  EXPECT_EQ(qx_dlopen(dir.c_str()), nullptr);
  EXPECT_EQ(text(qx_dlerror()), "can't open the module");
  // Found by the search under a bare name: the module file is tried next.
  ASSERT_EQ(qx_dlsetsearchpath(tmp_.path().c_str()), 0);
  EXPECT_EQ(qx_dlopenext("dir"), nullptr);
  EXPECT_EQ(text(qx_dlerror()), "file not found");
  // A directory with the module extension is no module either. Through every
  // loader the last one asked (the preloaded-symbol loader) has the last word;
  // the system dynamic loader alone gives the host's reason.
  const std::string fake = tmp_.mkdir(module_file("fake"));
  EXPECT_EQ(qx_dlopen(fake.c_str()), nullptr);
  EXPECT_EQ(text(qx_dlerror()), "can't open the module");
  EXPECT_EQ(open_through_the_host_alone(fake), nullptr);
  const std::string why = text(qx_dlerror());
  EXPECT_NE(why, "<null>");
  EXPECT_NE(why, "file not found");
  expect_nothing_opened();
}

// FIFOs, devices and directories where a descriptor or a module file is
// expected: named by path each fails at once with "can't open the module"
// and a detail saying what it is, reading nothing (a FIFO would block the
// open, /dev/urandom never end, /dev/zero fill memory); found by a search
// each is passed over for the real file later on the path.
TEST_F(Hostile, FilesThatAreNotRegularAreNeverReadOrLoaded) {
  vemi_test::HangGuard guard;
  struct Case {
    const char *what;
    const char *target; // a device to link to; null: a FIFO, "" a directory
    const char *words;
  };
  const Case cases[] = {
      {"fifo", nullptr, "a FIFO"},
      {"directory", "", "a directory"},
      {"urandom", "/dev/urandom", "a character device"},
      {"zero", "/dev/zero", "a character device"},
      {"null", "/dev/null", "a character device"},
  };
  const std::string real = module_copy(host_name("real/" + module_file("m")));
  tmp_.write("real/m" QX_DESCRIPTOR_EXT, "dlname='" + module_file("m") + "'\n");
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // Windows has no FIFOs, and a plain user makes no links: there the
    // directory is the one case.
    if (windows_paths && (c.target == nullptr || *c.target != '\0'))
      continue;
    const std::string dir = tmp_.mkdir(c.what);
    for (const std::string &name : {dir + "/m" QX_DESCRIPTOR_EXT, dir + "/" + module_file("m")}) {
      if (c.target == nullptr)
        ASSERT_EQ(mkfifo(name.c_str(), 0600), 0);
      else if (*c.target == '\0')
        tmp_.mkdir(name.substr(tmp_.path().size() + 1));
      else
        ASSERT_EQ(symlink(c.target, name.c_str()), 0);
      vemi::seam::reset();
      EXPECT_EQ(qx_dlopen(name.c_str()), nullptr);
      EXPECT_EQ(text(qx_dlerror()), "can't open the module");
      EXPECT_NE(text(qx_dlerror_detail()).find(name + " is " + c.words + ", not a regular file"),
                std::string::npos)
          << text(qx_dlerror_detail());
      EXPECT_LT(vemi::seam::bytes(), 64u * 1024);
    }
    // By bare name the search passes both over.
    ASSERT_EQ(qx_dlsetsearchpath((dir + pathsep + tmp_ / "real").c_str()), 0);
    for (const std::string &name : {std::string("m"), module_file("m")}) {
      qx_dlhandle *h = qx_dlopenext(name.c_str());
      ASSERT_NE(h, nullptr) << text(qx_dlerror());
      EXPECT_EQ(text(h->info.filename), real);
      close(h);
    }
    // A descriptor's module place that is not a regular file is passed over
    // for the next place.
    const std::string desc =
        tmp_.write(std::string(c.what) + "-place" QX_DESCRIPTOR_EXT,
                   "dlname='" + module_file("m") + "'\nlibdir='" + dir + "'\ninstalled=yes\n");
    module_copy(module_file("m"));
    qx_dlhandle *h = qx_dlopen(desc.c_str());
    ASSERT_NE(h, nullptr) << text(qx_dlerror());
    EXPECT_EQ(text(h->info.filename), tmp_ / module_file("m"));
    close(h);
    ASSERT_EQ(qx_dlsetsearchpath(nullptr), 0);
  }
  // On Windows a reserved name is the device in every directory, with any
  // extension: named, it is refused as one, and a descriptor's module of
  // such a name is the device in each of its places.
  if (windows_paths) {
    for (const std::string &name : {tmp_ / "NUL" QX_DESCRIPTOR_EXT, tmp_ / "con" QX_DESCRIPTOR_EXT,
                                    tmp_ / "Aux" QX_MODULE_EXT}) {
      SCOPED_TRACE(name);
      EXPECT_EQ(qx_dlopen(name.c_str()), nullptr);
      EXPECT_EQ(text(qx_dlerror()), "can't open the module");
      EXPECT_NE(text(qx_dlerror_detail()).find(name + " is a character device, not a regular file"),
                std::string::npos)
          << text(qx_dlerror_detail());
    }
    const std::string desc =
        tmp_.write("device-place" QX_DESCRIPTOR_EXT,
                   "dlname='nul" QX_MODULE_EXT "'\nlibdir='" + tmp_.path() + "'\ninstalled=yes\n");
    EXPECT_EQ(qx_dlopen(desc.c_str()), nullptr);
    EXPECT_EQ(text(qx_dlerror()), "can't open the module");
    EXPECT_NE(text(qx_dlerror_detail()).find("is a character device"), std::string::npos)
        << text(qx_dlerror_detail());
    expect_nothing_opened();
  }
}

// ---------------------------------------------------------------------------
// Dependencies.

// Writes @DIR@/<stem>.qa for the module lib/<stem> with these dependencies.
std::string write_descriptor(const TempDir &t, const std::string &stem, const std::string &deps) {
  return t.write(stem + QX_DESCRIPTOR_EXT, "dlname='" + module_file(stem) + "'\nlibdir='" +
                                               t / "lib" + "'\ndependency_libs='" + deps + "'\n");
}

TEST_F(Hostile, DependencyCyclesAreCut) {
  for (const char *stem : {"a", "b", "self", "libcyc"})
    module_copy("lib/" + module_file(stem));
  const std::string a = write_descriptor(tmp_, "a", " " + tmp_ / "b" QX_DESCRIPTOR_EXT);
  write_descriptor(tmp_, "b", " " + tmp_ / "a" QX_DESCRIPTOR_EXT);
  const std::string self = write_descriptor(tmp_, "self", " " + tmp_ / "self" QX_DESCRIPTOR_EXT);
  // The same file reached under another name, through the search path.
  write_descriptor(tmp_, "libcyc", " -L" + tmp_.path() + " -lcyc");

  // a needs b, which needs a again: b opens without it.
  qx_dlhandle *h = qx_dlopen(a.c_str());
  ASSERT_NE(h, nullptr) << text(qx_dlerror());
  ASSERT_EQ(h->dep_count, 1);
  EXPECT_EQ(text(h->dep_handles[0]->info.filename), tmp_ / host_name("lib/" + module_file("b")));
  EXPECT_EQ(h->dep_handles[0]->dep_count, 0);
  EXPECT_EQ(qx_dlerror(), nullptr);
  close(h);
  EXPECT_FALSE(vemi_test::host_has_loaded(tmp_ / ("lib/" + module_file("b"))));

  h = qx_dlopen(self.c_str());
  ASSERT_NE(h, nullptr) << text(qx_dlerror());
  EXPECT_EQ(h->dep_count, 0);
  close(h);

  h = qx_dlopenext((tmp_ / "libcyc").c_str());
  ASSERT_NE(h, nullptr) << text(qx_dlerror());
  EXPECT_EQ(h->dep_count, 0);
  EXPECT_EQ(qx_dlgetsearchpath(), nullptr); // no path was set, and none is left
  close(h);
}

// Counts the work of opens: descriptors read (by the module each names) and
// dependencies resolved.
struct WorkCounter {
  std::map<std::string, int> reads;
  int dependencies = 0;
  vemi::OpenObserver observer{};

  WorkCounter() {
    observer.context = this;
    observer.descriptor_read = [](void *context, const vemi::DescriptorReport &report) {
      ++static_cast<WorkCounter *>(context)->reads[text(report.dlname)];
    };
    observer.dependency_begin = [](void *context, const char *) {
      ++static_cast<WorkCounter *>(context)->dependencies;
    };
    EXPECT_TRUE(vemi::subscribe(&observer));
  }
  ~WorkCounter() { vemi::unsubscribe(&observer); }
  WorkCounter(const WorkCounter &) = delete;
  WorkCounter &operator=(const WorkCounter &) = delete;

  int total_reads() const {
    int n = 0;
    for (const auto &r : reads)
      n += r.second;
    return n;
  }
};

// Descriptor i of n names the descriptors `names(i)` by absolute path.
template <class Names> void write_web(const TempDir &t, int n, Names names) {
  for (int i = 0; i < n; ++i) {
    std::string deps;
    for (int j : names(i))
      deps += " " + t / ("d" + std::to_string(j)) + QX_DESCRIPTOR_EXT;
    write_descriptor(t, "d" + std::to_string(i), deps);
  }
}

std::vector<int> range(int from, int to) {
  std::vector<int> r;
  for (int j = from; j < to; ++j)
    r.push_back(j);
  return r;
}

// The shape installed descriptors have: each names every one after it. The
// work once grew with the number of paths through the list (2^n); now each
// descriptor is read once, each entry resolved once, and a dependency whose
// module is open already is taken as it is. Each entry holds its reference.
TEST_F(Hostile, TransitiveDependencyListsAreReadOncePerDescriptor) {
  vemi_test::HangGuard guard;
  constexpr int n = 40;
  for (int i = 0; i < n; ++i)
    module_copy("lib/" + module_file("d" + std::to_string(i)));
  write_web(tmp_, n, [](int i) { return range(i + 1, n); });

  // Opened first on its own: taken as it is by the open of d0.
  qx_dlhandle *d30 = qx_dlopen((tmp_ / "d30" QX_DESCRIPTOR_EXT).c_str());
  ASSERT_NE(d30, nullptr) << text(qx_dlerror());
  WorkCounter work;
  qx_dlhandle *h = qx_dlopen((tmp_ / "d0" QX_DESCRIPTOR_EXT).c_str());
  ASSERT_NE(h, nullptr) << text(qx_dlerror());
  EXPECT_EQ(work.total_reads(), 30); // d0 to d29; d30 to d39 are open
  for (const auto &r : work.reads)
    EXPECT_EQ(r.second, 1) << r.first;
  EXPECT_EQ(work.dependencies, 30 * 39 - 30 * 29 / 2); // the entries of d0 to d29
  EXPECT_EQ(h->dep_count, n - 1);
  // d39 is named by every other descriptor, once each; d30 was opened once more.
  qx_dlhandle *d39 = h->dep_handles[0];
  EXPECT_EQ(text(d39->info.filename), tmp_ / host_name("lib/" + module_file("d39")));
  EXPECT_EQ(d39->info.ref_count, n - 1);
  EXPECT_EQ(d30->info.ref_count, 1 + 30);
  EXPECT_EQ(qx_dlclose(d30), 0);
  close(h);
  EXPECT_FALSE(vemi_test::host_has_loaded(tmp_ / ("lib/" + module_file("d39"))));
}

// A descriptor whose module is open is taken as it is only when the module
// passes the interface check the advice asks for, as any open module must.
TEST_F(Hostile, DescriptorTakenAsItIsStillPassesTheInterfaceCheck) {
  module_copy("lib/" + module_file("m"));
  const std::string desc = write_descriptor(tmp_, "m", "");
  qx_dlhandle *h = qx_dlopen(desc.c_str());
  ASSERT_NE(h, nullptr) << text(qx_dlerror());
  qx_dladvise *advise = nullptr;
  ASSERT_EQ(qx_dladvise_init(&advise), 0);
  ASSERT_EQ(qx_dladvise_interface(&advise, "org.vemi.none", 0, 9), 0);
  EXPECT_EQ(qx_dlopenadvise(desc.c_str(), advise), nullptr);
  EXPECT_EQ(text(qx_dlerror()), "can't open the module");
  EXPECT_EQ(h->info.ref_count, 1);
  qx_dladvise_destroy(&advise);
  close(h);
}

// Two hundred descriptors that each name all the others: cycles and the
// depth bound cut the chains, and each descriptor is still read once. On
// Windows, run under Wine where each open of the mesh is slow, it is a
// hundred, still more than the nesting bound.
TEST_F(Hostile, MeshOfDescriptorsIsReadOncePerDescriptor) {
  vemi_test::HangGuard guard;
  constexpr int n = windows_paths ? 100 : 200;
  static_assert(n > vemi::max_descriptor_nesting);
  for (int i = 0; i < n; ++i)
    module_copy("lib/" + module_file("d" + std::to_string(i)));
  write_web(tmp_, n, [](int i) {
    std::vector<int> all = range(0, n);
    all.erase(all.begin() + i);
    return all;
  });
  WorkCounter work;
  qx_dlhandle *h = qx_dlopen((tmp_ / "d0" QX_DESCRIPTOR_EXT).c_str());
  ASSERT_NE(h, nullptr) << text(qx_dlerror());
  EXPECT_EQ(work.reads.size(), static_cast<std::size_t>(n));
  for (const auto &r : work.reads)
    EXPECT_EQ(r.second, 1) << r.first;
  EXPECT_LE(work.dependencies, n * (n - 1));
  EXPECT_EQ(open_list().size(), before_.size() + n);
  close(h);
}

// Thousands of -L directories cost memory in proportion to their text, and
// are gone from the path after the open.
TEST_F(Hostile, ManyDirectoryTokensAreLinear) {
  module_copy("lib/" + module_file("m"));
  std::string deps;
  for (int i = 0; i < 20000; ++i)
    deps += " -L" + tmp_ / ("nowhere/" + std::to_string(i));
  write_descriptor(tmp_, "m", deps + " -lmissing");
  vemi::seam::reset();
  qx_dlhandle *h = qx_dlopen((tmp_ / "m" QX_DESCRIPTOR_EXT).c_str());
  ASSERT_NE(h, nullptr) << text(qx_dlerror());
  EXPECT_LT(vemi::seam::bytes(), 40 * deps.size());
  EXPECT_EQ(qx_dlgetsearchpath(), nullptr);
  close(h);
}

TEST_F(Hostile, ChainDeeperThanTheNestingBound) {
  const int length = vemi::max_descriptor_nesting + 6;
  for (int i = 0; i < length; ++i) {
    const std::string stem = "d" + std::to_string(i);
    module_copy("lib/" + module_file(stem));
    write_descriptor(tmp_, stem,
                     i + 1 < length ? " " + tmp_ / ("d" + std::to_string(i + 1)) + QX_DESCRIPTOR_EXT
                                    : "");
  }
  qx_dlhandle *h = qx_dlopen((tmp_ / "d0" QX_DESCRIPTOR_EXT).c_str());
  ASSERT_NE(h, nullptr) << text(qx_dlerror());
  // The chain is followed as deep as the bound allows, and cut there.
  int depth = 1;
  for (qx_dlhandle *at = h; at->dep_count != 0; at = at->dep_handles[0]) {
    ASSERT_EQ(at->dep_count, 1);
    ++depth;
  }
  EXPECT_EQ(depth, vemi::max_descriptor_nesting);
  EXPECT_EQ(open_list().size(), before_.size() + static_cast<std::size_t>(depth));
  EXPECT_EQ(state.descriptor_nesting, 0);
  close(h);
  EXPECT_FALSE(vemi_test::host_has_loaded(tmp_ / ("lib/" + module_file("d1"))));
}

// ---------------------------------------------------------------------------
// Search lists and names.

std::string many_dirs(const TempDir &t, int n) {
  std::string list;
  for (int i = 0; i < n; ++i)
    list += (i != 0 ? pathsep : "") + t / ("missing/" + std::to_string(i));
  return list;
}

TEST_F(Hostile, SearchListsOfThousandsOfDirectories) {
  const std::string found = module_copy(host_name("found/" + module_file("m")));
  ASSERT_EQ(qx_dlsetsearchpath(many_dirs(tmp_, 5000).c_str()), 0);
  // Windows keeps no environment variable longer than 32767 characters.
  const int in_variable = windows_paths ? 500 : 5000;
  ScopedEnv env(QX_LIBRARY_PATH_VAR,
                (many_dirs(tmp_, in_variable) + pathsep + tmp_ / "found").c_str());
  qx_dlhandle *h = qx_dlopen(module_file("m").c_str());
  ASSERT_NE(h, nullptr) << text(qx_dlerror());
  EXPECT_EQ(text(h->info.filename), found);
  close(h);

  Strings names;
  EXPECT_EQ(qx_dlforeachfile(getenv(QX_LIBRARY_PATH_VAR), collect, &names), 0);
  EXPECT_EQ(names, Strings{tmp_ / host_name("found/m")});

  // Built one directory at a time, and one put in the middle.
  ASSERT_EQ(qx_dlsetsearchpath(nullptr), 0);
  for (int i = 0; i < 2000; ++i)
    ASSERT_EQ(qx_dladdsearchdir((tmp_ / ("added/" + std::to_string(i))).c_str()), 0);
  const std::string path = qx_dlgetsearchpath();
  const std::size_t middle = path.find(tmp_ / "added/1000" + pathsep);
  ASSERT_NE(middle, std::string::npos);
  ASSERT_EQ(qx_dlinsertsearchdir(qx_dlgetsearchpath() + middle, (tmp_ / "found").c_str()), 0);
  const std::string after = qx_dlgetsearchpath();
  EXPECT_EQ(std::count(after.begin(), after.end(), QX_PATHSEP_CHAR), 2000);
  EXPECT_EQ(after.substr(middle, (tmp_ / "found" + pathsep).size()), tmp_ / "found" + pathsep);
  h = qx_dlopenext("m");
  ASSERT_NE(h, nullptr) << text(qx_dlerror());
  EXPECT_EQ(text(h->info.filename), found);
  close(h);
}

TEST_F(Hostile, NamesWithBlanks) {
  const std::string dir = tmp_.mkdir("with blanks");
  const std::string file = module_copy(host_name("with blanks/" + module_file("my module")));

  qx_dlhandle *h = qx_dlopen(file.c_str());
  ASSERT_NE(h, nullptr) << text(qx_dlerror());
  EXPECT_STREQ(h->info.name, "my_module");
  close(h);

  ASSERT_EQ(qx_dlsetsearchpath(dir.c_str()), 0);
  h = qx_dlopenext("my module");
  ASSERT_NE(h, nullptr) << text(qx_dlerror());
  EXPECT_EQ(text(h->info.filename), file);
  close(h);

  Strings names;
  EXPECT_EQ(qx_dlforeachfile(dir.c_str(), collect, &names), 0);
  EXPECT_EQ(names, Strings{dir + dirsep + "my module"});

  // Blanks inside the quotes of a value are part of it; in a dependency list
  // they separate tokens, so a dependency whose path has one does not open
  // and the module opens without it.
  tmp_.write("with blanks/dep" QX_DESCRIPTOR_EXT,
             "dlname='" + module_file("my module") + "'\nlibdir='" + dir + "'\n");
  const std::string desc =
      tmp_.write("with blanks/main module" QX_DESCRIPTOR_EXT,
                 "dlname='" + module_file("my module") + "'\nlibdir='" + dir +
                     "'\ndependency_libs=' " + dir + "/dep" QX_DESCRIPTOR_EXT "'\n");
  h = qx_dlopen(desc.c_str());
  ASSERT_NE(h, nullptr) << text(qx_dlerror());
  EXPECT_EQ(text(h->info.filename), file);
  EXPECT_STREQ(h->info.name, "main_module");
  EXPECT_EQ(h->dep_count, 0);
  EXPECT_EQ(qx_dlerror(), nullptr);
  close(h);
}

TEST_F(Hostile, VeryLongPaths) {
  // Longer than any path the host accepts: refused before any loader, the
  // host's own included, is shown the name (a bare name of 16 MB would
  // overflow the host loader's stack).
  static std::vector<std::string> offered;
  static qx_dlvtable spy = {"spy",
                            nullptr,
                            [](qx_user_data, const char *filename, qx_dladvise *) -> qx_module {
                              offered.emplace_back(filename != nullptr ? filename : "");
                              return nullptr;
                            },
                            [](qx_user_data, qx_module) { return 0; },
                            [](qx_user_data, qx_module, const char *) -> void * { return nullptr; },
                            nullptr,
                            nullptr,
                            nullptr,
                            QX_DLLOADER_PREPEND};
  ASSERT_EQ(qx_dlloader_add(&spy), 0);
  const std::string too_long = tmp_ / (std::string(5000, 'a') + QX_MODULE_EXT);
  for (const std::string &name :
       {too_long, std::string(16 << 20, 'n'), std::string(PATH_MAX, 'p')}) {
    EXPECT_EQ(qx_dlopen(name.c_str()), nullptr);
    EXPECT_EQ(text(qx_dlerror()), "file not found");
    EXPECT_NE(text(qx_dlerror_detail()).find("bytes long"), std::string::npos);
    EXPECT_EQ(qx_dlopenext(name.c_str()), nullptr);
    EXPECT_EQ(text(qx_dlerror()), "file not found");
  }
  EXPECT_TRUE(offered.empty()) << offered.front().substr(0, 80);
  EXPECT_EQ(qx_dlloader_remove("spy"), &spy);
  ASSERT_EQ(qx_dlsetsearchpath((tmp_ / std::string(5000, 'b')).c_str()), 0);
  EXPECT_EQ(qx_dlopenext("m"), nullptr);
  EXPECT_EQ(text(qx_dlerror()), "file not found");
  Strings names;
  EXPECT_EQ(qx_dlforeachfile(qx_dlgetsearchpath(), collect, &names), 0);
  EXPECT_TRUE(names.empty());

  // Long but valid: sixteen levels of 200 bytes each. Windows takes names
  // of at most MAX_PATH characters: there such a name is not found.
  std::string deep;
  for (int i = 0; i < 16; ++i)
    deep += std::string(200, static_cast<char>('c' + i)) + "/";
  if (windows_paths) {
    EXPECT_EQ(qx_dlopen((tmp_ / deep + module_file("m")).c_str()), nullptr);
    EXPECT_EQ(text(qx_dlerror()), "file not found");
  } else {
    const std::string file = module_copy(deep + module_file("m"));
    ASSERT_GT(file.size(), 3200u);
    qx_dlhandle *h = qx_dlopen(file.c_str());
    ASSERT_NE(h, nullptr) << text(qx_dlerror());
    close(h);
    ASSERT_EQ(qx_dlsetsearchpath((tmp_ / deep).c_str()), 0);
    h = qx_dlopenext("m");
    ASSERT_NE(h, nullptr) << text(qx_dlerror());
    EXPECT_EQ(text(h->info.filename), file);
    close(h);
  }

  // A symbol name of a megabyte: both forms are asked for and not found.
  qx_dlhandle *h = qx_dlopen(module_copy(module_file("m")).c_str());
  ASSERT_NE(h, nullptr) << text(qx_dlerror());
  EXPECT_EQ(qx_dlsym(h, std::string(1 << 20, 's').c_str()), nullptr);
  // Windows puts the name in front of the host's text: of so long a message
  // the first bytes are kept, with a mark that says it was cut.
  const std::string why = text(qx_dlerror());
  if (windows_paths)
    EXPECT_EQ(why, std::string(vemi::max_host_message - 3, 's') + "...");
  else
    EXPECT_NE(why.find("undefined symbol"), std::string::npos) << why.substr(0, 200);
  close(h);
}

// ---------------------------------------------------------------------------
// A module that needs a library the host cannot find.

// The POSIX host's loader names the library it could not find; Windows says
// only "module not found", and the library adds which import is missing.
testing::AssertionResult host_refused_for_the_missing_library(const char *message) {
  const std::string m = text(message);
  const char *says = windows_paths ? "it imports libvemi_missing_helper.dll, which is in none of "
                                     "the places the host searches"
                                   : "cannot open shared object file";
  if (m.find(says) != std::string::npos && m.find("libvemi_missing_helper") != std::string::npos)
    return testing::AssertionSuccess();
  return testing::AssertionFailure() << "message: " << m;
}

TEST_F(Hostile, ModuleThatNeedsAMissingLibrary) {
  const std::string path = vemi_test::fixture("needs_missing");
  // The system dynamic loader alone reports the host's reason.
  EXPECT_EQ(open_through_the_host_alone(path), nullptr);
  EXPECT_TRUE(host_refused_for_the_missing_library(qx_dlerror()));
  // Through every loader too: the file is there, so the host's refusal is
  // the message, although the preloaded-symbol loader is asked after it.
  EXPECT_EQ(qx_dlopen(path.c_str()), nullptr);
  EXPECT_TRUE(host_refused_for_the_missing_library(qx_dlerror()));
  expect_nothing_opened();
  EXPECT_FALSE(vemi_test::host_has_loaded(path));

  ASSERT_EQ(qx_dlsetsearchpath(VEMI_FIXTURE_DIR), 0);
  EXPECT_EQ(qx_dlopenext("needs_missing"), nullptr);
  EXPECT_TRUE(host_refused_for_the_missing_library(qx_dlerror()));
  ASSERT_EQ(qx_dlsetsearchpath(nullptr), 0);

  // A descriptor that names it, beside it: the module it names is there and
  // refused, so the extension trial ends with that refusal and never opens
  // the module file of the same name.
  tmp_.copy(path, module_file("needs_missing"));
  const std::string plain = module_copy(module_file("broken"));
  tmp_.write("broken" QX_DESCRIPTOR_EXT, "dlname='" + module_file("needs_missing") + "'\n");
  EXPECT_EQ(qx_dlopenext((tmp_ / "broken").c_str()), nullptr);
  EXPECT_TRUE(host_refused_for_the_missing_library(qx_dlerror()));
  EXPECT_FALSE(vemi_test::host_has_loaded(plain));
  expect_nothing_opened();

  // As a dependency it is passed over, and the module opens without it.
  module_copy("lib/" + module_file("main"));
  const std::string desc = write_descriptor(tmp_, "main", " " + path);
  qx_dlhandle *h = qx_dlopen(desc.c_str());
  ASSERT_NE(h, nullptr) << text(qx_dlerror());
  EXPECT_EQ(h->dep_count, 0);
  EXPECT_EQ(qx_dlerror(), nullptr);
  close(h);
  expect_nothing_opened();
}

} // namespace
