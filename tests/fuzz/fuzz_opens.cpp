// The public interface over a small tree of descriptors that name each other.
// Each input first writes the tree's descriptors (their module, their place,
// their dependencies: absolute paths, -l, -L, -R, '..', '//', symbolic links,
// names that are nowhere), then runs a sequence of search-path changes,
// opens, lookups, closes and enumerations, and checks after each step and at
// its end:
// - a failed open leaves a message;
// - a user search path that was set is the same after an open;
// - closing what the input opened gives back the set of open handles it
//   started with;
// - after the last exit the host has unloaded every module of the tree.
// The modules are copies of uninstrumented fixtures; no open asks for deep
// binding.
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "vemi.h"

namespace {

void check(bool ok, const char *what) {
  if (!ok) {
    std::fprintf(stderr, "check failed: %s\n", what);
    std::abort();
  }
}

const std::string mod_ext = QX_MODULE_EXT;
const std::string desc_ext = QX_DESCRIPTOR_EXT;

// The tree: made once per process, in a fresh directory.
struct Tree {
  std::string root;
  std::vector<std::string> dirs;        // a, b, a/sub, and the link l -> a
  std::vector<std::string> modules;     // module files, by absolute path
  std::vector<std::string> module_base; // their base names
  std::vector<std::string> descriptors; // descriptor files, by absolute path
  std::vector<std::string> tokens;      // dependency tokens to choose from
  std::vector<std::string> names;       // names to open
  std::vector<std::string> paths;       // search paths to set or add (may be empty: null)

  Tree() {
    char pattern[] = "/tmp/vemi-fuzz-opens-XXXXXX";
    check(mkdtemp(pattern) != nullptr, "mkdtemp");
    root = pattern;
    for (const char *d : {"/a", "/b", "/a/sub"})
      check(mkdir_p(root + d), "mkdir");
    check(symlink((root + "/a").c_str(), (root + "/l").c_str()) == 0, "symlink");
    dirs = {root + "/a", root + "/b", root + "/a/sub", root + "/l"};

    const char *fixtures[] = {"fixture_a", "fixture_b"};
    const char *bases[] = {"m0", "m1", "libm2", "libm3"};
    for (int i = 0; i < 4; ++i) {
      const std::string file = dirs[i % 3] + "/" + bases[i] + mod_ext;
      copy(std::string(VEMI_FIXTURE_DIR) + "/" + fixtures[i % 2] + mod_ext, file);
      modules.push_back(file);
      module_base.push_back(std::string(bases[i]) + mod_ext);
    }
    const char *descs[] = {"d0", "d1", "libd2", "libd3", "d4", "d5"};
    for (int i = 0; i < 6; ++i)
      descriptors.push_back(dirs[i % 3] + "/" + descs[i] + desc_ext);

    tokens = {"-L" + root + "/a",
              "-L" + root + "/a/sub",
              "-R" + root + "/b",
              "-L" + root + "//b/",
              "-L" + root + "/l",
              "-L/",
              "-L",
              "-ld2",
              "-ld3",
              "-lm2",
              "-lm3",
              "-lnowhere",
              "d0" + desc_ext,
              "d1",
              "m0" + mod_ext,
              root + "/a/sub/../d0" + desc_ext,
              root + "//b//d1" + desc_ext,
              root + "/l/d4" + desc_ext,
              root + "/l/sub/libd2" + desc_ext,
              root + "/b/libd3" + desc_ext,
              root + "/b/d5" + desc_ext,
              root + "/a/m0" + mod_ext,
              root + "/a/nowhere" + desc_ext,
              root + "/a"};
    names = {descriptors[0],
             descriptors[1],
             descriptors[4],
             root + "/l/d4" + desc_ext,
             root + "/a/sub/../sub/libd2" + desc_ext,
             "d0",
             "d5",
             "libd2",
             "libd3",
             "m0",
             "m1" + mod_ext,
             modules[2],
             root + "/l/m0" + mod_ext,
             "nowhere",
             root + "/a",
             root + "//a//d0" + desc_ext};
    paths = {"",
             root + "/a",
             root + "/b:" + root + "/a/sub",
             root + "//a/:" + root + "/l",
             ":" + root + "/b::",
             root + "/nowhere"};
  }
  ~Tree() {
    const std::string command = "rm -rf '" + root + "'";
    if (std::system(command.c_str()) != 0)
      std::fprintf(stderr, "could not remove %s\n", root.c_str());
  }

  static bool mkdir_p(const std::string &dir) {
    for (std::size_t i = 1; i <= dir.size(); ++i)
      if (i == dir.size() || dir[i] == '/')
        mkdir(dir.substr(0, i).c_str(), 0755);
    return access(dir.c_str(), F_OK) == 0;
  }
  static void copy(const std::string &from, const std::string &to) {
    std::ifstream in(from, std::ios::binary);
    check(bool(in), "fixture");
    std::ofstream out(to, std::ios::binary);
    out << in.rdbuf();
  }
};

// The input, read a byte at a time; zeros once it is used up.
class Input {
public:
  Input(const std::uint8_t *data, std::size_t size) : data_(data), size_(size) {}
  bool more() const { return at_ < size_; }
  unsigned byte() { return at_ < size_ ? data_[at_++] : 0; }
  template <class T> const T &pick(const std::vector<T> &from) {
    return from[byte() % from.size()];
  }

private:
  const std::uint8_t *data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

std::set<qx_dlhandle *> open_set() {
  std::set<qx_dlhandle *> all;
  qx_dlinterface_id *key = qx_dlinterface_register("fuzz", nullptr);
  for (qx_dlhandle *h = qx_dlhandle_iterate(key, nullptr); h != nullptr;
       h = qx_dlhandle_iterate(key, h))
    all.insert(h);
  qx_dlinterface_free(key);
  return all;
}

void write_descriptors(const Tree &tree, Input &in) {
  for (const std::string &file : tree.descriptors) {
    std::string text;
    const unsigned shape = in.byte();
    const std::size_t module = shape % tree.modules.size();
    text += "dlname='" + tree.module_base[module] + "'\n";
    if (shape & 0x10)
      text += "libdir='" + tree.dirs[(shape >> 5) % tree.dirs.size()] + "'\n";
    if (shape & 0x80)
      text += "installed=no\n";
    std::string deps;
    for (unsigned n = in.byte() % 5; n > 0; --n)
      deps += " " + in.pick(tree.tokens);
    if (!deps.empty())
      text += "dependency_libs='" + deps + "'\n";
    std::ofstream(file, std::ios::trunc) << text;
  }
}

int count_file(const char *, void *data) {
  ++*static_cast<int *>(data);
  return 0;
}

void run(const Tree &tree, Input &in) {
  check(qx_dlinit() == 0, "init");
  const std::set<qx_dlhandle *> baseline = open_set();
  std::vector<qx_dlhandle *> opened;
  qx_dlinterface_id *key = qx_dlinterface_register("fuzz-walk", nullptr);

  for (int step = 0; step < 24 && in.more(); ++step) {
    const unsigned op = in.byte() % 9;
    switch (op) {
    case 0: {
      const std::string &path = in.pick(tree.paths);
      qx_dlsetsearchpath(path.empty() ? nullptr : path.c_str());
      break;
    }
    case 1:
      qx_dladdsearchdir(in.pick(tree.dirs).c_str());
      break;
    case 2: {
      const char *path = qx_dlgetsearchpath();
      const std::size_t length = path != nullptr ? std::strlen(path) : 0;
      const unsigned offset = in.byte();
      qx_dlinsertsearchdir(length > 0 ? path + offset % length : nullptr,
                           in.pick(tree.dirs).c_str());
      break;
    }
    case 3:
    case 4: {
      const std::string &name = in.pick(tree.names);
      const char *before = qx_dlgetsearchpath();
      const std::string kept = before != nullptr ? before : "";
      const bool had_path = before != nullptr;
      qx_dlerror();
      qx_dlhandle *h = op == 3 ? qx_dlopen(name.c_str()) : qx_dlopenext(name.c_str());
      if (h == nullptr)
        check(qx_dlerror() != nullptr, "a failed open leaves a message");
      else
        opened.push_back(h);
      const char *after = qx_dlgetsearchpath();
      check(had_path == (after != nullptr), "the search path is still (un)set after an open");
      check(!had_path || kept == after, "the search path is the same after an open");
      break;
    }
    case 5:
      if (!opened.empty()) {
        qx_dlhandle *h = opened[in.byte() % opened.size()];
        (void)qx_dlsym(h, in.byte() & 1 ? "answer" : "no_such_symbol");
        check(qx_dlgetinfo(h) != nullptr, "an open handle has its information");
      }
      break;
    case 6:
      if (!opened.empty()) {
        const std::size_t i = in.byte() % opened.size();
        qx_dlclose(opened[i]);
        opened.erase(opened.begin() + static_cast<long>(i));
      }
      break;
    case 7: {
      int files = 0;
      qx_dlforeachfile(qx_dlgetsearchpath(), count_file, &files);
      break;
    }
    case 8: {
      int visits = 0;
      qx_dlhandle_map(
          key,
          [](qx_dlhandle *, void *data) {
            ++*static_cast<int *>(data);
            return 0;
          },
          &visits);
      check(visits == static_cast<int>(open_set().size()), "a walk visits every handle");
      break;
    }
    }
  }

  for (qx_dlhandle *h : opened)
    qx_dlclose(h);
  check(open_set() == baseline, "closing everything restores the open handles");
  qx_dlinterface_free(key);
  qx_dlsetsearchpath(nullptr);
  qx_dlexit();
  qx_dlerror();
  for (const std::string &module : tree.modules) {
    void *h = dlopen(module.c_str(), RTLD_LAZY | RTLD_NOLOAD);
    if (h != nullptr)
      dlclose(h);
    check(h == nullptr, "the host has unloaded every module");
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  static const Tree tree;
  Input in(data, size);
  write_descriptors(tree, in);
  run(tree, in);
  return 0;
}
