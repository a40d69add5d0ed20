// The filter over the names of what the host has loaded: a lookup that skips
// the host's module-local attempt because of it answers exactly as the host
// does, whatever defines the name and wherever.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <link.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "loaders/loaded_names.hpp"
#include "vemi.h"
#include "vemi_test.hpp"

namespace {

using vemi_test::fixture;
using vemi_test::TempDir;

// What the host answers for a lookup of `name` through `module` as the
// library asks it: the module-local form, then the plain name.
void *host_answer(void *module, const std::string &module_name, const std::string &name) {
  if (void *local = dlsym(module, (module_name + "_QXX_" + name).c_str()))
    return local;
  return dlsym(module, name.c_str());
}

bool may_define(void *module, const std::string &name) {
  return vemi::host_may_define(module, name.c_str(), name.size());
}

int call(void *address) { return reinterpret_cast<int (*)()>(address)(); }

class LoadedNames : public ::testing::Test {
protected:
  void SetUp() override { ASSERT_EQ(qx_dlinit(), 0); }
  void TearDown() override { EXPECT_EQ(qx_dlexit(), 0); }
};

#ifdef __GLIBC__

TEST_F(LoadedNames, OnlyNamesNoLoadedObjectDefinesAreRuledOut) {
  const std::string path = fixture("fixture_a");
  qx_dlhandle *h = qx_dlopen(path.c_str());
  ASSERT_NE(h, nullptr);
  ASSERT_NE(qx_dlsym(h, "plain_only"), nullptr);
  EXPECT_TRUE(vemi::loaded_names_ready());
  void *module = dlopen(path.c_str(), RTLD_LAZY | RTLD_NOLOAD);
  ASSERT_NE(module, nullptr);
  // Defined by the module, by the C library (loaded, outside the scope: a
  // filter over everything loaded may say yes), and by nothing.
  EXPECT_TRUE(may_define(module, "fixture_a_QXX_answer"));
  EXPECT_TRUE(may_define(module, "plain_only"));
  EXPECT_TRUE(may_define(module, "malloc"));
  EXPECT_FALSE(may_define(module, "fixture_a_QXX_plain_only"));
  EXPECT_FALSE(may_define(module, "fixture_a_QXX_no_such_symbol"));
  dlclose(module);

  // The program itself: its scope grows with every module opened with
  // global symbols, so it is never ruled out.
  void *program = dlopen(nullptr, RTLD_LAZY);
  EXPECT_TRUE(may_define(program, "fixture_a_QXX_no_such_symbol"));
  dlclose(program);
  EXPECT_EQ(qx_dlclose(h), 0);
}

// A dependency (with only the older hash table) defines the module's
// module-local name, and is loaded only with the module, after the filter
// was built: the lookup finds the dependency's definition, as the host does.
TEST_F(LoadedNames, ADependencyLoadedLaterDefinesTheModuleLocalName) {
  qx_dlhandle *a = qx_dlopen(fixture("fixture_a").c_str());
  ASSERT_NE(a, nullptr);
  ASSERT_NE(qx_dlsym(a, "plain_only"), nullptr);
  ASSERT_TRUE(vemi::loaded_names_ready());

  const std::string path = fixture("local_user");
  ASSERT_FALSE(vemi_test::host_has_loaded(path));
  qx_dlhandle *h = qx_dlopen(path.c_str());
  ASSERT_NE(h, nullptr) << qx_dlerror();
  void *module = dlopen(path.c_str(), RTLD_LAZY | RTLD_NOLOAD);
  ASSERT_NE(module, nullptr);
  for (const char *name : {"shared_name", "provider_only", "user_calls_provider", "missing"}) {
    SCOPED_TRACE(name);
    for (int again = 0; again < 2; ++again)
      EXPECT_EQ(qx_dlsym(h, name), host_answer(module, "local_user", name));
  }
  void *shared = qx_dlsym(h, "shared_name");
  ASSERT_NE(shared, nullptr);
  EXPECT_EQ(call(shared), 2);
  EXPECT_TRUE(vemi::loaded_names_ready());
  dlclose(module);
  EXPECT_EQ(qx_dlclose(h), 0);
  EXPECT_EQ(qx_dlclose(a), 0);
}

// A module with only the older hash table is read too: its plain names skip
// the module-local attempt, its module-local one is found.
TEST_F(LoadedNames, AModuleWithoutTheGnuHashTableIsRead) {
  const std::string path = fixture("sysv_module");
  qx_dlhandle *h = qx_dlopen(path.c_str());
  ASSERT_NE(h, nullptr) << qx_dlerror();
  void *module = dlopen(path.c_str(), RTLD_LAZY | RTLD_NOLOAD);
  ASSERT_NE(module, nullptr);
  ASSERT_NE(qx_dlsym(h, "sysv_plain"), nullptr);
  ASSERT_TRUE(vemi::loaded_names_ready());
  EXPECT_FALSE(may_define(module, "sysv_module_QXX_sysv_plain"));
  EXPECT_TRUE(may_define(module, "sysv_module_QXX_value"));
  for (const char *name : {"value", "sysv_plain", "missing"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(qx_dlsym(h, name), host_answer(module, "sysv_module", name));
  }
  void *value = qx_dlsym(h, "value");
  ASSERT_NE(value, nullptr);
  EXPECT_EQ(call(value), 3);
  EXPECT_EQ(qx_dlsym(h, "missing"), nullptr);
  const char *error = qx_dlerror();
  ASSERT_NE(error, nullptr);
  EXPECT_NE(std::strstr(error, "missing"), nullptr) << error;
  dlclose(module);
  EXPECT_EQ(qx_dlclose(h), 0);
}

// What the lookup reads from a module's own tables is what the host returns;
// every kind it leaves to the host (weak, indirect, thread, versioned) too.
TEST_F(LoadedNames, EveryKindOfDefinitionIsFoundAsTheHostFindsIt) {
  const std::string path = fixture("own_kinds");
  qx_dlhandle *h = qx_dlopen(path.c_str());
  ASSERT_NE(h, nullptr) << qx_dlerror();
  void *module = dlopen(path.c_str(), RTLD_LAZY | RTLD_NOLOAD);
  ASSERT_NE(module, nullptr);
  for (const char *name : {"entry", "counter", "weak_entry", "indirect_entry", "thread_value",
                           "versioned_entry", "own_kinds_QXX_entry", "missing"}) {
    SCOPED_TRACE(name);
    void *expected = host_answer(module, "own_kinds", name);
    for (int again = 0; again < 3; ++again)
      EXPECT_EQ(qx_dlsym(h, name), expected);
  }
  EXPECT_EQ(call(qx_dlsym(h, "entry")), 1);
  EXPECT_EQ(call(qx_dlsym(h, "indirect_entry")), 4);
  EXPECT_EQ(call(qx_dlsym(h, "versioned_entry")), 7);
  EXPECT_EQ(*static_cast<int *>(qx_dlsym(h, "thread_value")), 6);
  EXPECT_EQ(vemi::host_own_definition(module, "entry", 5), dlsym(module, "entry"));
  for (const char *left : {"weak_entry", "indirect_entry", "thread_value", "versioned_entry"})
    EXPECT_EQ(vemi::host_own_definition(module, left, std::strlen(left)), nullptr) << left;
  dlclose(module);
  EXPECT_EQ(qx_dlclose(h), 0);
}

// A module opened with global symbols later defines fixture_a's
// module-local name: outside the scope of a handle of fixture_a, opened
// before or after it, so both still find the plain name, as the host does;
// the program's own scope takes it in.
TEST_F(LoadedNames, AModuleLocalNameOpenedGloballyLaterIsOutsideTheHandlesScope) {
  const std::string path = fixture("fixture_a");
  qx_dlhandle *before = qx_dlopen(path.c_str());
  ASSERT_NE(before, nullptr);
  ASSERT_NE(qx_dlsym(before, "answer"), nullptr);

  qx_dladvise *advise = nullptr;
  ASSERT_EQ(qx_dladvise_init(&advise), 0);
  ASSERT_EQ(qx_dladvise_global(&advise), 0);
  qx_dlhandle *late = qx_dlopenadvise(fixture("late_global").c_str(), advise);
  ASSERT_NE(late, nullptr) << qx_dlerror();
  EXPECT_EQ(qx_dladvise_destroy(&advise), 0);

  TempDir dir;
  qx_dlhandle *after = qx_dlopen(dir.copy(path, "fixture_a" QX_MODULE_EXT).c_str());
  ASSERT_NE(after, nullptr);
  void *module = dlopen(path.c_str(), RTLD_LAZY | RTLD_NOLOAD);
  ASSERT_NE(module, nullptr);
  void *plain = dlsym(module, "plain_only");
  ASSERT_EQ(dlsym(module, "fixture_a_QXX_plain_only"), nullptr);
  EXPECT_EQ(qx_dlsym(before, "plain_only"), plain);
  EXPECT_EQ(qx_dlerror(), nullptr);
  void *copy_plain = qx_dlsym(after, "plain_only");
  ASSERT_NE(copy_plain, nullptr);
  EXPECT_EQ(call(copy_plain), 7);
  EXPECT_TRUE(may_define(module, "fixture_a_QXX_plain_only"));

  void *program = dlopen(nullptr, RTLD_LAZY);
  ASSERT_NE(dlsym(program, "fixture_a_QXX_plain_only"), nullptr);
  qx_dlhandle *self = qx_dlopen(nullptr); // resident: left to qx_dlexit
  ASSERT_NE(self, nullptr);
  EXPECT_EQ(qx_dlsym(self, "fixture_a_QXX_plain_only"), dlsym(program, "fixture_a_QXX_plain_only"));
  dlclose(program);
  dlclose(module);
  EXPECT_EQ(qx_dlclose(after), 0);
  EXPECT_EQ(qx_dlclose(late), 0);
  EXPECT_EQ(qx_dlclose(before), 0);
}

// First lookups through handles opened since the filter last looked read
// each module's own tables before the filter is brought up to date: every
// answer is the host's, for copies of one file (which define the same names)
// as for another module, for plain names and for names a module lacks.
TEST_F(LoadedNames, EachModulesOwnTablesAnswerForItAlone) {
  const std::string a = fixture("fixture_a");
  const std::string b = fixture("fixture_b");
  qx_dlhandle *first = qx_dlopen(a.c_str());
  ASSERT_NE(first, nullptr);
  ASSERT_NE(qx_dlsym(first, "answer"), nullptr);
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    const TempDir one, two;
    const std::string paths[] = {one.copy(a, "fixture_a" QX_MODULE_EXT),
                                 two.copy(a, "fixture_a" QX_MODULE_EXT), b};
    qx_dlhandle *handles[3];
    void *host[3];
    for (int i = 0; i < 3; ++i) {
      handles[i] = qx_dlopen(paths[i].c_str());
      ASSERT_NE(handles[i], nullptr);
      host[i] = dlopen(paths[i].c_str(), RTLD_LAZY | RTLD_NOLOAD);
      ASSERT_NE(host[i], nullptr);
    }
    const char *local[] = {"fixture_a_QXX_answer", "fixture_a_QXX_answer", "fixture_b_QXX_answer"};
    for (int i = 0; i < 3; ++i)
      EXPECT_EQ(qx_dlsym(handles[i], "answer"), dlsym(host[i], local[i])) << i;
    for (const char *name : {"plain_only", "fixture_b_only"})
      for (int i = 0; i < 3; ++i)
        EXPECT_EQ(qx_dlsym(handles[i], name), dlsym(host[i], name)) << i << ' ' << name;
    EXPECT_EQ(call(qx_dlsym(handles[1], "answer")), 42);
    EXPECT_EQ(call(qx_dlsym(handles[2], "answer")), 43);
    for (int i = 2; i >= 0; --i) {
      dlclose(host[i]);
      EXPECT_EQ(qx_dlclose(handles[i]), 0);
    }
  }
  EXPECT_EQ(qx_dlclose(first), 0);
}

// Modules loaded and unloaded by others, between the library's opens: the
// filter takes them in late or not at all, and every answer is the host's.
TEST_F(LoadedNames, LoadsAndUnloadsByOthersLeaveEveryAnswerTheHosts) {
  TempDir dir;
  const std::string user = fixture("local_user");
  const std::string sysv = fixture("sysv_module");
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(round);
    const std::string copy =
        dir.copy(fixture("fixture_a"), "c" + std::to_string(round) + QX_MODULE_EXT);
    void *foreign = dlopen(copy.c_str(), RTLD_LAZY);
    ASSERT_NE(foreign, nullptr);
    if (round % 3 == 0)
      dlclose(foreign);
    const std::string &path = round % 2 == 0 ? user : sysv;
    const std::string name = round % 2 == 0 ? "local_user" : "sysv_module";
    qx_dlhandle *h = qx_dlopen(path.c_str());
    ASSERT_NE(h, nullptr);
    void *module = dlopen(path.c_str(), RTLD_LAZY | RTLD_NOLOAD);
    ASSERT_NE(module, nullptr);
    for (const char *symbol : {"shared_name", "value", "sysv_plain", "missing"})
      EXPECT_EQ(qx_dlsym(h, symbol), host_answer(module, name, symbol)) << symbol;
    dlclose(module);
    EXPECT_EQ(qx_dlclose(h), 0);
    if (round % 3 != 0)
      dlclose(foreign);
  }
}

// The library against the host, name by name: every defined dynamic name of
// a file (from nm), and those of the files it needs, which are in the scope
// of a lookup through it too, each looked up twice (the second answer may be
// remembered) and again after all of them; and names nobody defines. The
// address and the last error must be the host's, for the same lookups.
struct Outcome {
  void *address;
  bool failed; // an error is pending
  std::string error;
  bool operator==(const Outcome &) const = default;
};

std::vector<std::string> lines_of(const std::string &command) {
  std::vector<std::string> lines;
  FILE *pipe = popen(command.c_str(), "r");
  if (pipe == nullptr)
    return lines;
  char line[8192];
  while (std::fgets(line, sizeof line, pipe) != nullptr) {
    std::string text = line;
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
      text.pop_back();
    lines.push_back(text);
  }
  pclose(pipe);
  return lines;
}

// Every name nm lists as defined, without its version.
std::vector<std::string> defined_names(const std::string &path) {
  std::vector<std::string> names;
  for (const std::string &line : lines_of("nm -D --defined-only '" + path + "' 2>/dev/null")) {
    const std::size_t at = line.rfind(' ');
    if (at == std::string::npos)
      continue;
    const std::string symbol = line.substr(at + 1);
    names.push_back(symbol.substr(0, symbol.find('@')));
  }
  return names;
}

// The files `path` needs, as the host loaded them with it.
std::vector<std::string> needed_files(const std::string &path) {
  std::vector<std::string> files;
  for (const std::string &line : lines_of("objdump -p '" + path + "' 2>/dev/null")) {
    const std::size_t at = line.find("NEEDED");
    if (at == std::string::npos)
      continue;
    const std::string soname = line.substr(line.rfind(' ') + 1);
    void *loaded = dlopen(soname.c_str(), RTLD_LAZY | RTLD_NOLOAD);
    link_map *map = nullptr;
    if (loaded != nullptr && dlinfo(loaded, RTLD_DI_LINKMAP, &map) == 0 && map->l_name[0] == '/')
      files.push_back(map->l_name);
    if (loaded != nullptr)
      dlclose(loaded);
  }
  return files;
}

Outcome host_lookup(void *module, const std::string &module_name, const std::string &name) {
  dlerror();
  if (void *local = dlsym(module, (module_name + "_QXX_" + name).c_str()))
    return {local, false, ""};
  dlerror();
  void *address = dlsym(module, name.c_str());
  const char *error = dlerror();
  return {address, error != nullptr, error != nullptr ? error : ""};
}

Outcome library_lookup(qx_dlhandle *h, const std::string &name) {
  qx_dlerror();
  void *address = qx_dlsym(h, name.c_str());
  const char *error = qx_dlerror();
  return {address, error != nullptr, error != nullptr ? error : ""};
}

struct Compared {
  std::size_t files = 0, names = 0, absent = 0;
};

void expect_lookups_as_hosts(const std::string &path, Compared &compared) {
  SCOPED_TRACE(path);
  qx_dlhandle *h = qx_dlopen(path.c_str());
  ASSERT_NE(h, nullptr) << qx_dlerror();
  void *module = dlopen(path.c_str(), RTLD_LAZY | RTLD_NOLOAD);
  ASSERT_NE(module, nullptr);
  const std::string module_name = qx_dlgetinfo(h)->name;
  std::vector<std::string> names = defined_names(path);
  const std::size_t own = names.size();
  ASSERT_GT(own, 0u);
  const std::string local_prefix = module_name + "_QXX_";
  for (std::size_t i = 0; i < own; ++i)
    if (names[i].size() > local_prefix.size() && names[i].starts_with(local_prefix))
      names.push_back(names[i].substr(local_prefix.size()));
  for (const std::string &needed : needed_files(path))
    for (const std::string &name : defined_names(needed))
      names.push_back(name);
  const std::size_t defined = names.size();
  for (std::size_t i = 0; i < own; i += 7)
    names.push_back(names[i] + "_vemi_absent");
  names.push_back("vemi_absent");
  names.push_back(local_prefix + "vemi_absent");
  names.push_back(std::string(300, 'x'));

  int differences = 0;
  for (int pass = 0; pass < 2; ++pass)
    for (std::size_t i = 0; i < names.size(); ++i) {
      const std::string &name = names[i];
      const Outcome expected = host_lookup(module, module_name, name);
      if (i >= defined) {
        EXPECT_TRUE(expected.failed) << name;
      }
      for (int again = 0; again < 2; ++again) {
        const Outcome got = library_lookup(h, name);
        if (got != expected && ++differences <= 20)
          ADD_FAILURE() << name << " (pass " << pass << ", lookup " << again << "): library "
                        << got.address << " '" << got.error << "', host " << expected.address
                        << " '" << expected.error << "'";
      }
    }
  EXPECT_EQ(differences, 0);
  ++compared.files;
  compared.names += defined;
  compared.absent += names.size() - defined;
  dlclose(module);
  EXPECT_EQ(qx_dlclose(h), 0);
}

TEST_F(LoadedNames, EveryNameOfTheFixturesIsLookedUpAsTheHostDoes) {
  Compared compared;
  for (const char *name :
       {"fixture_a", "fixture_b", "meta_plugin", "vis_global", "vis_local", "vis_none", "hpp_data",
        "own_kinds", "sysv_module", "local_user", "late_global", "deep_answer", "kept_state"})
    expect_lookups_as_hosts(fixture(name), compared);
  expect_lookups_as_hosts(std::string(VEMI_FIXTURE_DIR) + "/versioned/libver" QX_MODULE_EXT ".1.2",
                          compared);
  EXPECT_EQ(compared.files, 14u);
  std::printf("compared %zu names and %zu absent ones in %zu fixtures\n", compared.names,
              compared.absent, compared.files);
}

// The same for libraries of the machine, with and without versions, small
// and large, of both hash tables' users: the libraries a fresh machine with
// the project's packages has (the compiler's and the tools' own).
TEST_F(LoadedNames, EveryNameOfTwentyLibrariesOfTheMachineIsLookedUpAsTheHostDoes) {
  const char *preload = std::getenv("LD_PRELOAD");
  if (preload != nullptr && std::strstr(preload, "vgpreload") != nullptr)
    GTEST_SKIP() << "compared in the sanitizer builds instead";
  const char *wanted[] = {
      "libc.so.6",       "libm.so.6",         "libz.so.1",      "libstdc++.so.6",
      "libgcc_s.so.1",   "libcrypt.so.1",     "libexpat.so.1",  "libgmp.so.10",
      "libmpfr.so.6",    "libmpc.so.3",       "libzstd.so.1",   "liblzma.so.5",
      "libbz2.so.1.0",   "libpcre2-8.so.0",   "libuuid.so.1",   "libblkid.so.1",
      "libtinfo.so.6",   "libffi.so.8",       "libatomic.so.1", "libquadmath.so.0",
      "libmvec.so.1",    "libresolv.so.2",    "libanl.so.1",    "libBrokenLocale.so.1",
      "libselinux.so.1", "libsmartcols.so.1", "libacl.so.1",    "libattr.so.1",
      "libmd.so.0",      "libxxhash.so.0",    "libsframe.so.0", "libctf-nobfd.so.0"};
  void *libc = dlopen("libc.so.6", RTLD_LAZY | RTLD_NOLOAD);
  link_map *map = nullptr;
  ASSERT_TRUE(libc != nullptr && dlinfo(libc, RTLD_DI_LINKMAP, &map) == 0);
  std::string dir = map->l_name;
  dir.resize(dir.rfind('/'));
  dlclose(libc);
  Compared compared;
  std::string absent;
  for (const char *name : wanted) {
    const std::string path = dir + "/" + name;
    if (access(path.c_str(), R_OK) != 0) {
      absent += std::string(" ") + name;
      continue;
    }
    expect_lookups_as_hosts(path, compared);
  }
  if (!absent.empty())
    std::printf("not on this machine:%s\n", absent.c_str());
  EXPECT_GE(compared.files, 20u);
  std::printf("compared %zu names and %zu absent ones in %zu libraries\n", compared.names,
              compared.absent, compared.files);
}

#endif

} // namespace
