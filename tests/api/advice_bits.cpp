// The advice bits of 1.1 on real modules: immediate binding, no-delete,
// no-load and deep binding, for a module, for a descriptor's dependencies
// and for a module that is open already.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <string>

#include "vemi.h"
#include "vemi_test.hpp"

// The program's own definition of the function deep_answer defines too.
extern "C" __attribute__((visibility("default"), noinline)) int vemi_shared_answer(void) {
  return 1;
}

namespace {

using vemi_test::fixture;
using vemi_test::host_has_loaded;
using vemi_test::TempDir;

std::string text(const char *s) { return s != nullptr ? s : "(null)"; }

bool under_a_sanitizer() {
  return dlsym(RTLD_DEFAULT, "__asan_init") != nullptr ||
         dlsym(RTLD_DEFAULT, "__tsan_init") != nullptr;
}

// An advice record with the bits `set` asks for.
class Advice {
public:
  explicit Advice(std::initializer_list<int (*)(qx_dladvise **)> set) {
    EXPECT_EQ(qx_dladvise_init(&advise_), 0);
    for (auto setter : set)
      EXPECT_EQ(setter(&advise_), 0);
  }
  ~Advice() { qx_dladvise_destroy(&advise_); }
  qx_dladvise *get() const { return advise_; }

private:
  qx_dladvise *advise_ = nullptr;
};

template <class F> F symbol(qx_dlhandle *handle, const char *name) {
  return reinterpret_cast<F>(qx_dlsym(handle, name));
}

class AdviceBits : public ::testing::Test {
protected:
  void SetUp() override { ASSERT_EQ(qx_dlinit(), 0); }
  void TearDown() override { qx_dlexit(); }
  TempDir dir;
  // A copy of a fixture under a name of its own, so that no other test has it loaded.
  std::string copy(const std::string &fixture_name, const std::string &as) {
    return dir.copy(fixture(fixture_name), as + QX_MODULE_EXT);
  }
};

TEST_F(AdviceBits, BindNowRefusesTheUnresolvedModuleAndNamesTheSymbol) {
  const std::string path = copy("unresolved", "unresolved");
  Advice now({qx_dladvise_now});
  EXPECT_EQ(qx_dlopenadvise(path.c_str(), now.get()), nullptr);
  EXPECT_NE(text(qx_dlerror()).find("lost_helper"), std::string::npos);
  EXPECT_FALSE(host_has_loaded(path));

  // Lazily it opens; asked again with immediate binding while it is open, it
  // is refused, since its first open did not bind it.
  qx_dlhandle *lazy = qx_dlopen(path.c_str());
  ASSERT_NE(lazy, nullptr) << text(qx_dlerror());
  EXPECT_EQ(qx_dlopenadvise(path.c_str(), now.get()), nullptr);
  EXPECT_STREQ(qx_dlerror_detail(), ("cause: " + path +
                                     " is open already, with lazy binding: immediate binding "
                                     "cannot be given to it now")
                                        .c_str());
  EXPECT_STREQ(qx_dlerror(), "can't open the module");
  EXPECT_EQ(qx_dlgetinfo(lazy)->ref_count, 1);
  EXPECT_EQ(qx_dlclose(lazy), 0);

  // A module opened bound is bound for every later open.
  const std::string good = copy("fixture_a", "bound");
  qx_dlhandle *bound = qx_dlopenadvise(good.c_str(), now.get());
  ASSERT_NE(bound, nullptr) << text(qx_dlerror());
  EXPECT_EQ(qx_dlopenadvise(good.c_str(), now.get()), bound);
  EXPECT_EQ(qx_dlopen(good.c_str()), bound);
  EXPECT_EQ(qx_dlgetinfo(bound)->ref_count, 3);
}

TEST_F(AdviceBits, NoDeleteKeepsStaticStateAcrossTheLastCloseAndAReopen) {
  using bump_fn = int (*)();
  struct Case {
    const char *what;
    bool first_open_keeps;  // no_delete at the first open
    bool second_open_keeps; // no_delete at a second open while it is open
    int after_reopen;       // what the first bump after the reopen answers
  };
  const Case cases[] = {
      {"without the bit the module goes", false, false, 1},
      {"at the first open", true, false, 3},
      {"applied to a module open already", false, true, 3},
  };
  int n = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // Each in a directory of its own, under the module name its symbols carry.
    const std::string path = copy("kept_state", std::to_string(n++) + "/kept_state");
    Advice keep({qx_dladvise_nodelete});
    qx_dlhandle *h = qx_dlopenadvise(path.c_str(), c.first_open_keeps ? keep.get() : nullptr);
    ASSERT_NE(h, nullptr) << text(qx_dlerror());
    if (c.second_open_keeps) {
      ASSERT_EQ(qx_dlopenadvise(path.c_str(), keep.get()), h) << text(qx_dlerror());
      EXPECT_EQ(qx_dlclose(h), 0);
    }
    auto bump = symbol<bump_fn>(h, "bump");
    ASSERT_NE(bump, nullptr);
    EXPECT_EQ(bump(), 1);
    EXPECT_EQ(bump(), 2);
    EXPECT_EQ(qx_dlclose(h), 0);
    EXPECT_EQ(host_has_loaded(path), c.after_reopen != 1);
    h = qx_dlopen(path.c_str());
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(symbol<bump_fn>(h, "bump")(), c.after_reopen);
    EXPECT_EQ(qx_dlclose(h), 0);
  }
}

TEST_F(AdviceBits, NoLoadOpensOnlyWhatTheProcessHasLoaded) {
  const std::string path = copy("fixture_a", "noload");
  Advice no_load({qx_dladvise_noload});
  EXPECT_EQ(qx_dlopenadvise(path.c_str(), no_load.get()), nullptr);
  EXPECT_NE(text(qx_dlerror_detail()).find("not loaded"), std::string::npos)
      << text(qx_dlerror_detail());
  EXPECT_STREQ(qx_dlerror(), "file not found");
  EXPECT_FALSE(host_has_loaded(path));

  // Loaded by the program with the host's own call: found.
  void *host = dlopen(path.c_str(), RTLD_LAZY);
  ASSERT_NE(host, nullptr);
  qx_dlhandle *h = qx_dlopenadvise(path.c_str(), no_load.get());
  ASSERT_NE(h, nullptr) << text(qx_dlerror());
  // Open already in the library: no_load is satisfied.
  EXPECT_EQ(qx_dlopenadvise(path.c_str(), no_load.get()), h);
  EXPECT_EQ(qx_dlclose(h), 0);
  EXPECT_EQ(qx_dlclose(h), 0);
  dlclose(host);
}

TEST_F(AdviceBits, DeepBindPicksTheModulesOwnDefinitionOrIsRefusedUnderASanitizer) {
  using ask_fn = int (*)();
  const std::string path = copy("deep_answer", "deep_answer");
  // Without the bit the program's definition comes first.
  qx_dlhandle *plain = qx_dlopen(path.c_str());
  ASSERT_NE(plain, nullptr) << text(qx_dlerror());
  EXPECT_EQ(symbol<ask_fn>(plain, "ask")(), 1);
  Advice deep({qx_dladvise_deepbind});
  // Open already without deep binding: it cannot be given now.
  EXPECT_EQ(qx_dlopenadvise(path.c_str(), deep.get()), nullptr);
  EXPECT_STREQ(qx_dlerror(), "can't open the module");
  EXPECT_EQ(qx_dlclose(plain), 0);
  ASSERT_FALSE(host_has_loaded(path));

  qx_dlhandle *h = qx_dlopenadvise(path.c_str(), deep.get());
  if (under_a_sanitizer()) {
    EXPECT_EQ(h, nullptr);
    EXPECT_NE(text(qx_dlerror()).find("deep binding is refused"), std::string::npos);
    return;
  }
  ASSERT_NE(h, nullptr) << text(qx_dlerror());
  EXPECT_EQ(symbol<ask_fn>(h, "ask")(), 2);
  EXPECT_EQ(qx_dlopenadvise(path.c_str(), deep.get()), h);
  EXPECT_EQ(qx_dlclose(h), 0);
  EXPECT_EQ(qx_dlclose(h), 0);
}

// bind_now and no_load reach the dependencies a descriptor names; no_delete
// and deep_bind stay with the named module.
TEST_F(AdviceBits, OnADescriptorWithDependencies) {
  const std::string top = copy("kept_state", "libtop");
  const std::string dep = copy("kept_state", "libdep");
  const std::string lost = copy("unresolved", "liblost");
  const std::string descriptor = dir.write(
      "libtop" QX_DESCRIPTOR_EXT,
      "dlname='libtop" QX_MODULE_EXT "'\nlibdir='" + dir.path() + "'\ndependency_libs=' " +
          dir.path() + "/libdep" QX_DESCRIPTOR_EXT " -L" + dir.path() + " -llost'\n");
  dir.write("libdep" QX_DESCRIPTOR_EXT,
            "dlname='libdep" QX_MODULE_EXT "'\nlibdir='" + dir.path() + "'\n");
  dir.write("liblost" QX_DESCRIPTOR_EXT,
            "dlname='liblost" QX_MODULE_EXT "'\nlibdir='" + dir.path() + "'\n");

  // Lazily both dependencies open; bound at open, the unresolved one does not.
  qx_dlhandle *h = qx_dlopen(descriptor.c_str());
  ASSERT_NE(h, nullptr) << text(qx_dlerror());
  qx_dlinterface_id *all = qx_dlinterface_register("all", nullptr);
  auto open_count = [&] {
    int n = 0;
    for (qx_dlhandle *i = qx_dlhandle_iterate(all, nullptr); i != nullptr;
         i = qx_dlhandle_iterate(all, i))
      ++n;
    return n;
  };
  const int with_both = open_count();
  EXPECT_EQ(qx_dlclose(h), 0);
  Advice now({qx_dladvise_now});
  h = qx_dlopenadvise(descriptor.c_str(), now.get());
  ASSERT_NE(h, nullptr) << text(qx_dlerror());
  EXPECT_EQ(open_count(), with_both - 1);
  EXPECT_FALSE(host_has_loaded(lost));
  EXPECT_EQ(qx_dlclose(h), 0);

  // no_load: the module is loaded by the program, its dependencies are not.
  void *host = dlopen(top.c_str(), RTLD_LAZY);
  ASSERT_NE(host, nullptr);
  Advice no_load({qx_dladvise_noload});
  h = qx_dlopenadvise(descriptor.c_str(), no_load.get());
  ASSERT_NE(h, nullptr) << text(qx_dlerror());
  EXPECT_EQ(open_count(), with_both - 2);
  EXPECT_FALSE(host_has_loaded(dep));
  EXPECT_EQ(qx_dlclose(h), 0);
  dlclose(host);

  // no_delete: the module stays mapped after its last close, its dependency does not.
  Advice keep({qx_dladvise_nodelete});
  h = qx_dlopenadvise(descriptor.c_str(), keep.get());
  ASSERT_NE(h, nullptr) << text(qx_dlerror());
  EXPECT_EQ(qx_dlclose(h), 0);
  EXPECT_TRUE(host_has_loaded(top));
  EXPECT_FALSE(host_has_loaded(dep));

  // deep_bind: refused for the module where the host cannot do it, and the
  // dependencies it opened are closed again.
  if (under_a_sanitizer()) {
    Advice deep({qx_dladvise_deepbind});
    const std::string other = copy("fixture_a", "libother");
    const std::string other_descriptor =
        dir.write("libother" QX_DESCRIPTOR_EXT, "dlname='libother" QX_MODULE_EXT "'\nlibdir='" +
                                                    dir.path() + "'\ndependency_libs=' " +
                                                    dir.path() + "/libdep" QX_DESCRIPTOR_EXT "'\n");
    EXPECT_EQ(qx_dlopenadvise(other_descriptor.c_str(), deep.get()), nullptr);
    EXPECT_NE(text(qx_dlerror()).find("deep binding"), std::string::npos);
    EXPECT_FALSE(host_has_loaded(dep));
  }
  qx_dlinterface_free(all);
}

} // namespace
