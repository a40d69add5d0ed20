// Out of memory at every allocation of every public call that allocates.
//
// Each scenario runs once cleanly, which counts the allocations of its call,
// then once for each k from 1 to that count with the k-th allocation failing,
// each such run followed by a clean one. Every run must end as documented:
// either the call's failure, with its message and the handle list, the loader
// registry and the user search path as they were before the call, or the
// success the library gives where it absorbs the failure (a dependency that
// does not open, a search list that fails while a later one finds the file,
// a directory that enumeration skips). Nothing may leak: the leak checker
// runs after every run.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/alloc_seam.hpp"
#include "handle_list.hpp"
#include "loaders/preopen_loader.hpp"
#include "modules/handle_record.hpp"
#include "state.hpp"
#include "vemi.h"
#include "vemi_test.hpp"

#include "sanitizers.hpp"
#ifdef VEMI_TEST_ASAN
#include <sanitizer/lsan_interface.h>
#endif

namespace {

using vemi::state;
using vemi_test::host_list;
using vemi_test::host_name;
using vemi_test::open_list;
using vemi_test::ScopedEnv;
using vemi_test::TempDir;
using Strings = std::vector<std::string>;
namespace seam = vemi::seam;

const char *const no_memory = "not enough memory";
const char *const file_not_found = "file not found";
const char *const invalid_loader = "invalid loader";
const char *const buffer_overflow = "internal buffer overflow";

// Pending when each call starts, so that a success can be seen to leave the
// last error alone and a failure to set one of its own.
const char sentinel_text[] = "pending before the call";
const char *const sentinel = sentinel_text;

std::string text(const char *p) { return p != nullptr ? p : "<null>"; }

std::string module_file(const std::string &stem) { return stem + QX_MODULE_EXT; }

// ---------------------------------------------------------------------------
// What "as before the call" means: the handle list (handles and their counts),
// the loader registry (records in order), the user search path, the chain of
// preloaded tables and the number of registered error codes.

std::vector<const qx_dlvtable *> registry() {
  std::vector<const qx_dlvtable *> list;
  for (qx__slist *node = state.registered_loaders; node != nullptr; node = node->next)
    list.push_back(static_cast<const qx_dlvtable *>(node->userdata));
  return list;
}

Strings registry_names() {
  Strings names;
  for (const qx_dlvtable *vtable : registry())
    names.emplace_back(vtable->name);
  return names;
}

std::optional<std::string> search_path() {
  if (state.user_search_path == nullptr)
    return std::nullopt;
  return std::string(state.user_search_path);
}

std::string snapshot() {
  std::ostringstream out;
  out << "handles:";
  for (qx_dlhandle *h : open_list())
    out << ' ' << static_cast<const void *>(h) << '(' << h->info.ref_count << ')';
  out << "\nloaders:";
  for (const qx_dlvtable *v : registry())
    out << ' ' << static_cast<const void *>(v);
  out << "\npath: " << search_path().value_or("<null>") << "\ntables:";
  for (symlist_chain *node = state.preloaded_tables; node != nullptr; node = node->next)
    out << ' ' << static_cast<const void *>(node->symlist);
  out << "\nnext code: " << QX_ERROR_MAX + state.user_error_count;
  return out.str();
}

std::string without_handles(const std::string &snap) {
  return snap.substr(snap.find("\nloaders:"));
}

// The state a process has when the library is loaded, as far as it matters here.
void expect_load_state() {
  EXPECT_EQ(state.init_count, 0);
  EXPECT_EQ(state.open_handles, nullptr);
  EXPECT_EQ(state.registered_loaders, nullptr);
  EXPECT_EQ(state.user_search_path, nullptr);
}

// ---------------------------------------------------------------------------
// Scenarios.

enum class Kind { failed, succeeded };

// Everything one run of a scenario sets up, produces and has to release.
struct Ctx {
  unsigned long k = 0;
  std::string before; // snapshot() right before the call
  std::vector<qx_dlhandle *> handles_before;
  std::unique_ptr<TempDir> tmp;
  std::vector<std::unique_ptr<ScopedEnv>> env;

  qx_dlhandle *target = nullptr; // a handle the setup opened for the call
  qx_dlhandle *handle = nullptr; // what an open call returned
  std::vector<qx_dlhandle *> opened;
  int rc = 0;
  void *ptr = nullptr;
  qx_dlinterface_id *iface[2] = {nullptr, nullptr};
  qx_dlvtable *loader = nullptr;
  int loader_exits = 0;
  qx_dladvise *advise = nullptr;
  Strings names;
  Strings expected; // scenario-specific values the check compares against
  const void *array_before = nullptr;
};

struct Scenario {
  const char *name;
  // Which outcomes the failure points must show: the documented failure, the
  // absorbed success, or both.
  bool may_fail;
  bool may_absorb;
  std::function<void(Ctx &)> setup;
  std::function<void(Ctx &)> call;
  std::function<Kind(Ctx &)> check;
  std::function<void(Ctx &)> teardown;
};

// The pending message is one of `allowed`, set by the call itself.
testing::AssertionResult message_in(std::initializer_list<const char *> allowed) {
  const char *error = qx__get_last_error();
  if (error == nullptr)
    return testing::AssertionFailure() << "no message was set";
  if (error == sentinel)
    return testing::AssertionFailure() << "the call left the earlier message in place";
  for (const char *m : allowed)
    if (std::strcmp(error, m) == 0)
      return testing::AssertionSuccess();
  return testing::AssertionFailure() << "unexpected message \"" << error << '"';
}

// The documented failure: its message, and the state as before the call.
Kind failed_unchanged(Ctx &ctx, std::initializer_list<const char *> allowed) {
  EXPECT_TRUE(message_in(allowed));
  EXPECT_EQ(snapshot(), ctx.before);
  return Kind::failed;
}

// A success leaves the pending message exactly as it was.
void expect_error_kept() { EXPECT_EQ(qx__get_last_error(), sentinel); }

void init(Ctx &) { ASSERT_EQ(qx_dlinit(), 0); }

void make_tmp(Ctx &ctx) { ctx.tmp = std::make_unique<TempDir>(); }

void no_env(Ctx &ctx) {
  ctx.env.push_back(std::make_unique<ScopedEnv>(QX_LIBRARY_PATH_VAR, nullptr));
  ctx.env.push_back(std::make_unique<ScopedEnv>(QX_MODULE_PATH_VAR, nullptr));
}

// Closes what the call opened and checks that this takes the handle list back
// to what it was, then shuts the library down.
void close_and_exit(Ctx &ctx) {
  if (ctx.handle != nullptr) {
    EXPECT_EQ(qx_dlclose(ctx.handle), 0);
    EXPECT_EQ(open_list(), ctx.handles_before);
  }
  for (qx_dlhandle *h : ctx.opened) {
    EXPECT_EQ(qx_dlclose(h), 0);
  }
  if (ctx.target != nullptr) {
    EXPECT_EQ(qx_dlclose(ctx.target), 0);
  }
  EXPECT_EQ(qx_dlexit(), 0);
}

// For a call that hands out the setup's handle again: gives back the
// reference the call added, then closes and shuts down as above.
void close_reference_and_exit(Ctx &ctx) {
  if (ctx.handle != nullptr) {
    EXPECT_EQ(qx_dlclose(ctx.handle), 0);
  }
  ctx.handle = nullptr;
  close_and_exit(ctx);
}

// A new handle opened by this call: at the head of the list, one reference,
// the rest of the list as it was.
void expect_new_handle(Ctx &ctx, qx_dlhandle *h) {
  ASSERT_NE(h, nullptr);
  std::vector<qx_dlhandle *> list = open_list();
  ASSERT_EQ(list.size(), ctx.handles_before.size() + 1);
  EXPECT_EQ(list.front(), h);
  EXPECT_EQ(h->info.ref_count, 1);
  EXPECT_TRUE(std::equal(ctx.handles_before.begin(), ctx.handles_before.end(),
                         list.end() - static_cast<long>(ctx.handles_before.size())));
}

// Checks an open call: a new handle with one of the file names in
// ctx.expected (the first is the clean run's) and the module name `name`, or
// the documented failure.
Kind check_plain_open(Ctx &ctx, const char *name, std::initializer_list<const char *> allowed) {
  if (ctx.handle == nullptr)
    return failed_unchanged(ctx, allowed);
  expect_new_handle(ctx, ctx.handle);
  const std::string filename = text(ctx.handle->info.filename);
  if (ctx.k == 0) {
    EXPECT_EQ(filename, ctx.expected.front());
  } else {
    EXPECT_NE(std::find(ctx.expected.begin(), ctx.expected.end(), filename), ctx.expected.end())
        << filename;
  }
  EXPECT_STREQ(ctx.handle->info.name, name);
  EXPECT_EQ(without_handles(snapshot()), without_handles(ctx.before));
  expect_error_kept();
  return Kind::succeeded;
}

// A preloaded table: module "pre" with a short and a long module-local symbol,
// and a table of two modules for qx_dlpreload_open.
int pre_value = 1, pre_long_value = 2, one_value = 3, two_value = 4;
const std::string &long_symbol() {
  static const std::string name = "s" + std::string(200, 'y');
  return name;
}
const qx_dlsymlist *pre_table() {
  static const std::string local = "pre_QXX_" + long_symbol();
  static const qx_dlsymlist table[] = {
      {"sweep", nullptr},
      {"pre.a", nullptr},
      {"pre_QXX_value", &pre_value},
      {local.c_str(), &pre_long_value},
      {nullptr, nullptr},
  };
  return table;
}
const qx_dlsymlist pair_table[] = {
    {"sweep_pair", nullptr},       {"one.a", nullptr},
    {"one_QXX_value", &one_value}, {"two.a", nullptr},
    {"two_QXX_value", &two_value}, {nullptr, nullptr},
};

// A loader of the caller's own, for the registry scenarios.
qx_module refuse_open(qx_user_data, const char *, qx_dladvise *) {
  qx_dlseterror(QX_ERROR_FILE_NOT_FOUND);
  return nullptr;
}
int close_nothing(qx_user_data, qx_module) { return 0; }
void *find_nothing(qx_user_data, qx_module, const char *) {
  qx_dlseterror(QX_ERROR_SYMBOL_NOT_FOUND);
  return nullptr;
}
int count_exit(qx_user_data data) {
  ++*static_cast<int *>(data);
  return 0;
}
qx_dlvtable *new_loader(Ctx &ctx) {
  // Freed with free() by whoever removes it, the library at shutdown included.
  auto *v = static_cast<qx_dlvtable *>(std::calloc(1, sizeof(qx_dlvtable)));
  v->name = "sweep_loader";
  v->module_open = refuse_open;
  v->module_close = close_nothing;
  v->find_sym = find_nothing;
  v->loader_exit = count_exit;
  v->loader_data = &ctx.loader_exits;
  v->priority = QX_DLLOADER_APPEND;
  return v;
}

int collect(const char *name, void *data) {
  static_cast<Strings *>(data)->emplace_back(name);
  return 0;
}

Ctx *preload_ctx = nullptr; // the run that qx_dlpreload_open reports to
int take_opened(qx_dlhandle *handle) {
  preload_ctx->opened.push_back(handle);
  return 0;
}

// Search path calls: the path before, the call, and the path after a success,
// written the POSIX way.
Scenario search_path_scenario(const char *name, const char *set, std::function<int()> call,
                              const char *after) {
  return Scenario{
      name,
      true,
      false,
      [set](Ctx &ctx) {
        init(ctx);
        ASSERT_EQ(qx_dlsetsearchpath(set != nullptr ? host_list(set).c_str() : nullptr), 0);
      },
      [call](Ctx &ctx) { ctx.rc = call(); },
      [after](Ctx &ctx) {
        if (ctx.rc != 0) {
          EXPECT_EQ(ctx.rc, 1);
          return failed_unchanged(ctx, {no_memory});
        }
        EXPECT_EQ(search_path().value_or("<null>"), host_list(after));
        expect_error_kept();
        return Kind::succeeded;
      },
      close_and_exit,
  };
}

// The descriptor with dependencies: main.qa names lib/main, installed, with
// an archive that no table holds, a "-L" directory, a "-l" dependency found
// there and a descriptor dependency whose module is in its build directory.
void write_descriptor_tree(Ctx &ctx) {
  TempDir &t = *ctx.tmp;
  const std::string a = vemi_test::fixture("fixture_a"), b = vemi_test::fixture("fixture_b");
  t.copy(a, host_name("lib/") + module_file("main"));
  t.copy(b, host_name("deps/") + module_file("libdep"));
  t.copy(b, host_name(QX_OBJDIR) + module_file("dep2"));
  t.write("main" QX_DESCRIPTOR_EXT, "# a module with two dependencies\n"
                                    "dlname='" +
                                        module_file("main") +
                                        "'\n"
                                        "old_library='main.a'\n"
                                        "libdir='" +
                                        t / "lib" +
                                        "'\n"
                                        "installed=yes\n"
                                        "dependency_libs=' -L" +
                                        t / "deps" + " -ldep " +
                                        t / "dep2" QX_DESCRIPTOR_EXT "'\n");
  t.write("dep2" QX_DESCRIPTOR_EXT, "dlname='" + module_file("dep2") + "'\ninstalled=no\n");
}

// Setups of calls that work on one open handle, ctx.target.
void open_target(Ctx &ctx, const std::string &name) {
  ctx.target = qx_dlopen(name.c_str());
  ASSERT_NE(ctx.target, nullptr);
}
void open_fixture_target(Ctx &ctx) {
  init(ctx);
  open_target(ctx, vemi_test::fixture("fixture_a"));
}
void open_preloaded_target(Ctx &ctx) {
  no_env(ctx);
  init(ctx);
  ASSERT_EQ(qx_dlpreload(pre_table()), 0);
  open_target(ctx, "pre");
}

void descriptor_tree_setup(Ctx &ctx) {
  no_env(ctx);
  make_tmp(ctx);
  init(ctx);
  write_descriptor_tree(ctx);
}

// A call that hands out the setup's handle again: the same handle with one
// more reference and the list as it was, or the documented failure (the
// count not raised).
Kind check_shared_target(Ctx &ctx, std::initializer_list<const char *> allowed) {
  if (ctx.handle == nullptr)
    return failed_unchanged(ctx, allowed);
  EXPECT_EQ(ctx.handle, ctx.target);
  EXPECT_EQ(ctx.target->info.ref_count, 2);
  EXPECT_EQ(open_list(), ctx.handles_before);
  expect_error_kept();
  return Kind::succeeded;
}

// A lookup of the long module-local name of "pre": its value, or "buffer
// overflow" with nothing changed.
Kind check_long_symbol(Ctx &ctx) {
  if (ctx.ptr == nullptr)
    return failed_unchanged(ctx, {buffer_overflow});
  EXPECT_EQ(ctx.ptr, &pre_long_value);
  expect_error_kept();
  return Kind::succeeded;
}

std::vector<Scenario> scenarios() {
  std::vector<Scenario> list;

  list.push_back(Scenario{
      "init",
      true,
      true, // the copy of "dlopen.a" in the preloaded check: the trial through all loaders finds it
      [](Ctx &ctx) { no_env(ctx); },
      [](Ctx &ctx) { ctx.rc = qx_dlinit(); },
      [](Ctx &ctx) {
        EXPECT_EQ(state.init_count, 1); // a failed start-up stays counted
        if (ctx.rc != 0) {
          EXPECT_TRUE(message_in({no_memory, invalid_loader}));
          return Kind::failed;
        }
        EXPECT_EQ(registry_names(), (Strings{"qx_dlopen", "qx_preopen"}));
        std::vector<qx_dlhandle *> list = open_list();
        EXPECT_EQ(list.size(), 1u);
        if (!list.empty()) {
          EXPECT_EQ(text(list[0]->info.filename), "dlopen.a");
          EXPECT_EQ(text(list[0]->info.name), "dlopen");
          EXPECT_EQ(list[0]->info.ref_count, 1);
        }
        expect_error_kept();
        return Kind::succeeded;
      },
      // Nothing half-registered may survive the shutdown of a failed start-up.
      [](Ctx &) { EXPECT_EQ(qx_dlexit(), 0); },
  });

  list.push_back(Scenario{
      "exit",
      true,
      false,
      [](Ctx &ctx) {
        no_env(ctx);
        init(ctx);
        ASSERT_EQ(qx_dladdsearchdir("/sweep/dir"), 0);
      },
      [](Ctx &ctx) { ctx.rc = qx_dlexit(); },
      [](Ctx &ctx) {
        EXPECT_EQ(state.init_count, 0);
        EXPECT_EQ(state.open_handles, nullptr);
        EXPECT_EQ(state.user_search_path, nullptr);
        if (ctx.rc == 0) {
          EXPECT_EQ(state.registered_loaders, nullptr);
          EXPECT_EQ(qx__get_last_error(), nullptr);
          return Kind::succeeded;
        }
        // The loader whose removal could not look at the handles stays
        // registered, and is counted.
        EXPECT_TRUE(message_in({no_memory}));
        EXPECT_EQ(ctx.rc, 1);
        EXPECT_EQ(registry().size(), 1u);
        return Kind::failed;
      },
      [](Ctx &) {
        if (state.registered_loaders != nullptr) {
          // The next start-up and shutdown take the loader left behind.
          EXPECT_EQ(qx_dlinit(), 0);
          EXPECT_EQ(qx_dlexit(), 0);
        }
      },
  });

  list.push_back(Scenario{
      "open_by_path",
      true,
      false,
      [](Ctx &ctx) {
        init(ctx);
        ctx.expected = {vemi_test::fixture("fixture_a")};
      },
      [](Ctx &ctx) { ctx.handle = qx_dlopen(ctx.expected[0].c_str()); },
      [](Ctx &ctx) { return check_plain_open(ctx, "fixture_a", {no_memory}); },
      close_and_exit,
  });

  list.push_back(Scenario{
      "open_self",
      true,
      false,
      init,
      [](Ctx &ctx) { ctx.handle = qx_dlopen(nullptr); },
      [](Ctx &ctx) {
        if (ctx.handle == nullptr)
          return failed_unchanged(ctx, {no_memory});
        expect_new_handle(ctx, ctx.handle);
        EXPECT_EQ(ctx.handle->info.filename, nullptr);
        EXPECT_EQ(ctx.handle->info.name, nullptr);
        EXPECT_TRUE(ctx.handle->info.is_resident);
        expect_error_kept();
        ctx.handle = nullptr; // resident: shutdown keeps it
        return Kind::succeeded;
      },
      close_and_exit,
  });

  list.push_back(Scenario{
      "reopen_shares_the_handle",
      true,
      false,
      // A second open by a plain path allocates nothing at all; one whose
      // directory holds the list separator takes the long way to the trial.
      [](Ctx &ctx) {
        make_tmp(ctx);
        init(ctx);
        ctx.expected = {ctx.tmp->copy(vemi_test::fixture("fixture_a"),
                                      host_list("a:b/") + module_file("fixture_a"))};
        open_target(ctx, ctx.expected[0]);
      },
      [](Ctx &ctx) { ctx.handle = qx_dlopen(ctx.expected[0].c_str()); },
      [](Ctx &ctx) { return check_shared_target(ctx, {no_memory}); },
      close_reference_and_exit,
  });

  list.push_back(Scenario{
      "open_bare_name_over_the_search_lists",
      true,
      true, // the user search path fails, the variable's directory has the file
      [](Ctx &ctx) {
        no_env(ctx);
        make_tmp(ctx);
        init(ctx);
        const std::string a = vemi_test::fixture("fixture_a");
        ctx.expected = {ctx.tmp->copy(a, host_name("user/") + module_file("fixture_a")),
                        ctx.tmp->copy(a, host_name("env/") + module_file("fixture_a"))};
        ASSERT_EQ(qx_dlsetsearchpath((*ctx.tmp / "user").c_str()), 0);
        ctx.env.push_back(
            std::make_unique<ScopedEnv>(QX_LIBRARY_PATH_VAR, (*ctx.tmp / "env").c_str()));
      },
      [](Ctx &ctx) { ctx.handle = qx_dlopen(module_file("fixture_a").c_str()); },
      [](Ctx &ctx) { return check_plain_open(ctx, "fixture_a", {no_memory}); },
      close_and_exit,
  });

  list.push_back(Scenario{
      "openext_bare_name",
      true,
      true, // the search for the descriptor fails: that is "not found", and the module is tried
      [](Ctx &ctx) {
        no_env(ctx);
        make_tmp(ctx);
        init(ctx);
        ctx.expected = {ctx.tmp->copy(vemi_test::fixture("fixture_a"), module_file("fixture_a"))};
        ASSERT_EQ(qx_dlsetsearchpath(ctx.tmp->path().c_str()), 0);
      },
      [](Ctx &ctx) { ctx.handle = qx_dlopenext("fixture_a"); },
      // A failed search of the module file in the user search path finds
      // nothing: the bare name goes to the loaders, which do not know it.
      [](Ctx &ctx) {
        return check_plain_open(ctx, "fixture_a", {no_memory, file_not_found});
      },
      close_and_exit,
  });

  list.push_back(Scenario{
      "open_descriptor_with_dependencies",
      true,
      true, // a dependency that does not open
      [](Ctx &ctx) {
        descriptor_tree_setup(ctx);
        const TempDir &t = *ctx.tmp;
        ctx.expected = {t / host_name("lib/" + module_file("main")),
                        t / host_name("deps/" + module_file("libdep")),
                        t / host_name(QX_OBJDIR + module_file("dep2"))};
        // Set before, so that the path must come back after the dependency opens.
        ASSERT_EQ(qx_dlsetsearchpath("/sweep/before"), 0);
      },
      [](Ctx &ctx) { ctx.handle = qx_dlopen((*ctx.tmp / "main" QX_DESCRIPTOR_EXT).c_str()); },
      [](Ctx &ctx) {
        if (ctx.handle == nullptr)
          return failed_unchanged(ctx, {no_memory, file_not_found});
        qx_dlhandle *h = ctx.handle;
        EXPECT_EQ(text(h->info.filename), ctx.expected[0]);
        EXPECT_STREQ(h->info.name, "main");
        EXPECT_GE(h->dep_count, 0);
        EXPECT_LE(h->dep_count, 2);
        if (ctx.k == 0) {
          EXPECT_EQ(h->dep_count, 2);
        }
        // Dependencies are opened from the last to the first: dep2, then libdep.
        // The list holds the module, then each dependency that opened, newest first.
        std::vector<qx_dlhandle *> expected_list{h};
        for (int i = h->dep_count; i-- > 0;) {
          qx_dlhandle *dep = h->dep_handles[i];
          expected_list.push_back(dep);
          EXPECT_EQ(dep->info.ref_count, 1);
          const std::string f = text(dep->info.filename);
          EXPECT_TRUE(f == ctx.expected[1] || f == ctx.expected[2]) << f;
        }
        if (h->dep_count == 2) {
          EXPECT_EQ(text(h->dep_handles[0]->info.filename), ctx.expected[2]);
          EXPECT_EQ(text(h->dep_handles[1]->info.filename), ctx.expected[1]);
        }
        if (h->dep_count == 0) {
          EXPECT_EQ(h->dep_handles, nullptr);
        }
        expected_list.insert(expected_list.end(), ctx.handles_before.begin(),
                             ctx.handles_before.end());
        EXPECT_EQ(open_list(), expected_list);
        EXPECT_EQ(search_path().value_or("<null>"), "/sweep/before");
        expect_error_kept();
        return Kind::succeeded;
      },
      close_and_exit,
  });

  list.push_back(Scenario{
      "open_descriptor_of_an_open_module",
      true,
      true, // a dependency that does not open
      [](Ctx &ctx) {
        descriptor_tree_setup(ctx);
        open_target(ctx, *ctx.tmp / ("lib/" + module_file("main")));
        ASSERT_EQ(qx_dlsetsearchpath("/sweep/before"), 0);
      },
      [](Ctx &ctx) { ctx.handle = qx_dlopen((*ctx.tmp / "main" QX_DESCRIPTOR_EXT).c_str()); },
      [](Ctx &ctx) {
        // The open handle, one more reference, and the dependency handles
        // opened on the way closed again.
        const Kind kind = check_shared_target(ctx, {no_memory, file_not_found});
        if (kind == Kind::succeeded) {
          EXPECT_EQ(ctx.target->dep_count, 0);
          EXPECT_EQ(search_path().value_or("<null>"), "/sweep/before");
        }
        return kind;
      },
      close_reference_and_exit,
  });

  list.push_back(Scenario{
      "openext_descriptor_by_bare_name",
      true,
      true, // no memory for the descriptor's directory: the installed directory still serves
      [](Ctx &ctx) {
        no_env(ctx);
        make_tmp(ctx);
        init(ctx);
        TempDir &t = *ctx.tmp;
        ctx.expected = {
            t.copy(vemi_test::fixture("fixture_a"), host_name("lib/") + module_file("main"))};
        t.write("main" QX_DESCRIPTOR_EXT, "dlname='" + module_file("main") + "'\nlibdir='" +
                                              t / "lib" + "'\ninstalled=yes\n");
        ASSERT_EQ(qx_dlsetsearchpath(t.path().c_str()), 0);
      },
      [](Ctx &ctx) { ctx.handle = qx_dlopenext("main"); },
      [](Ctx &ctx) {
        return check_plain_open(ctx, "main", {no_memory, file_not_found});
      },
      close_and_exit,
  });

  list.push_back(Scenario{
      "open_preloaded_module",
      true,
      false,
      [](Ctx &ctx) {
        no_env(ctx);
        init(ctx);
        ASSERT_EQ(qx_dlpreload(pre_table()), 0);
        ctx.expected = {"pre.a"};
      },
      [](Ctx &ctx) { ctx.handle = qx_dlopen("pre"); },
      [](Ctx &ctx) {
        // Without memory for the file name of the preloaded trial, the open
        // goes on to the search and ends with the loaders' "file not found".
        Kind kind = check_plain_open(ctx, "pre", {no_memory, file_not_found});
        if (kind == Kind::succeeded) {
          EXPECT_EQ(ctx.handle->vtable, qx_dlloader_find("qx_preopen"));
        }
        return kind;
      },
      close_and_exit,
  });

  list.push_back(Scenario{
      "preload_table",
      true,
      false,
      init,
      [](Ctx &ctx) { ctx.rc = qx_dlpreload(pre_table()); },
      [](Ctx &ctx) {
        if (ctx.rc != 0) {
          EXPECT_EQ(ctx.rc, 1);
          return failed_unchanged(ctx, {no_memory});
        }
        EXPECT_NE(state.preloaded_tables, nullptr);
        if (state.preloaded_tables != nullptr) {
          EXPECT_EQ(state.preloaded_tables->symlist, pre_table());
        }
        expect_error_kept();
        return Kind::succeeded;
      },
      close_and_exit,
  });

  list.push_back(Scenario{
      "preload_open",
      true,
      true, // the copy of the archive name: the trial through all loaders finds it
      [](Ctx &ctx) {
        no_env(ctx);
        init(ctx);
        ASSERT_EQ(qx_dlpreload(pair_table), 0);
        preload_ctx = &ctx;
      },
      [](Ctx &ctx) { ctx.rc = qx_dlpreload_open("sweep_pair", take_opened); },
      [](Ctx &ctx) {
        // Each module that does not open is counted; those that did stay open.
        EXPECT_EQ(static_cast<std::size_t>(ctx.rc), 2 - ctx.opened.size());
        std::vector<qx_dlhandle *> expected_list(ctx.opened.rbegin(), ctx.opened.rend());
        expected_list.insert(expected_list.end(), ctx.handles_before.begin(),
                             ctx.handles_before.end());
        EXPECT_EQ(open_list(), expected_list);
        for (qx_dlhandle *h : ctx.opened) {
          EXPECT_EQ(h->info.ref_count, 1);
          EXPECT_EQ(h->vtable, qx_dlloader_find("qx_preopen"));
        }
        if (ctx.rc != 0) {
          EXPECT_EQ(ctx.rc, 1);
          EXPECT_TRUE(message_in({no_memory, file_not_found}));
          return Kind::failed;
        }
        EXPECT_EQ(text(ctx.opened[0]->info.name), "one");
        EXPECT_EQ(text(ctx.opened[1]->info.name), "two");
        expect_error_kept();
        return Kind::succeeded;
      },
      close_and_exit,
  });

  list.push_back(Scenario{
      "symbol_with_a_long_name",
      true,
      false,
      open_preloaded_target,
      [](Ctx &ctx) { ctx.ptr = qx_dlsym(ctx.target, long_symbol().c_str()); },
      check_long_symbol,
      close_and_exit,
  });

  // A handle's lookups after its first are remembered: the table and the
  // answer's text are allocated, and without them the answer is only not
  // remembered. Each check asks again, to see that what was remembered, if
  // anything, is the same answer.
  list.push_back(Scenario{
      "remembered_lookup",
      false,
      true,
      [](Ctx &ctx) {
        open_fixture_target(ctx);
        ASSERT_NE(qx_dlsym(ctx.target, "answer"), nullptr);
      },
      [](Ctx &ctx) { ctx.ptr = qx_dlsym(ctx.target, "plain_only"); },
      [](Ctx &ctx) {
        EXPECT_NE(ctx.ptr, nullptr);
        expect_error_kept();
        EXPECT_EQ(qx_dlsym(ctx.target, "plain_only"), ctx.ptr);
        expect_error_kept();
        return Kind::succeeded;
      },
      close_and_exit,
  });

  list.push_back(Scenario{
      "remembered_miss",
      false,
      true,
      [](Ctx &ctx) {
        open_fixture_target(ctx);
        ASSERT_EQ(qx_dlsym(ctx.target, "no_such_symbol"), nullptr);
        ctx.expected = {text(qx_dlerror())};
      },
      [](Ctx &ctx) { ctx.ptr = qx_dlsym(ctx.target, "no_such_symbol"); },
      [](Ctx &ctx) {
        EXPECT_EQ(ctx.ptr, nullptr);
        EXPECT_EQ(text(qx__get_last_error()), ctx.expected.front());
        EXPECT_EQ(qx_dlsym(ctx.target, "no_such_symbol"), nullptr);
        EXPECT_EQ(text(qx__get_last_error()), ctx.expected.front());
        return Kind::succeeded;
      },
      close_and_exit,
  });

  list.push_back(Scenario{
      "remembered_lookup_of_a_long_name",
      true,
      true,
      [](Ctx &ctx) {
        open_preloaded_target(ctx);
        ASSERT_NE(qx_dlsym(ctx.target, "value"), nullptr);
      },
      [](Ctx &ctx) { ctx.ptr = qx_dlsym(ctx.target, long_symbol().c_str()); },
      [](Ctx &ctx) {
        const Kind kind = check_long_symbol(ctx);
        if (kind == Kind::succeeded) {
          EXPECT_EQ(qx_dlsym(ctx.target, long_symbol().c_str()), &pre_long_value);
          expect_error_kept();
        }
        return kind;
      },
      close_and_exit,
  });

  // The lists are written the POSIX way.
  list.push_back(search_path_scenario(
      "set_search_path", "/old",
      [] { return qx_dlsetsearchpath(host_list("/new//a/:/b").c_str()); }, "/new/a:/b"));
  // The normalised copy cannot be made: the path is left cleared.
  list.back().check = [](Ctx &ctx) {
    if (ctx.rc != 0) {
      EXPECT_EQ(ctx.rc, 1);
      EXPECT_TRUE(message_in({no_memory}));
      EXPECT_EQ(state.user_search_path, nullptr);
      return Kind::failed;
    }
    EXPECT_EQ(search_path().value_or("<null>"), host_list("/new/a:/b"));
    expect_error_kept();
    return Kind::succeeded;
  };
  list.push_back(search_path_scenario(
      "add_search_dir", "/a:/b", [] { return qx_dladdsearchdir(host_list("/x/").c_str()); },
      "/a:/b:/x/"));
  list.push_back(search_path_scenario(
      "add_first_search_dir", nullptr, [] { return qx_dladdsearchdir(host_list("/x/").c_str()); },
      "/x/"));
  list.push_back(search_path_scenario(
      "insert_search_dir", "/a:/b",
      [] { return qx_dlinsertsearchdir(qx_dlgetsearchpath() + 3, host_list("/x").c_str()); },
      "/a:/x:/b"));

  list.push_back(Scenario{
      "interface_register",
      true,
      false,
      init,
      [](Ctx &ctx) { ctx.iface[0] = qx_dlinterface_register("sweep", nullptr); },
      [](Ctx &ctx) {
        if (ctx.iface[0] == nullptr)
          return failed_unchanged(ctx, {no_memory});
        EXPECT_STREQ(ctx.iface[0]->id_string, "sweep");
        EXPECT_EQ(ctx.iface[0]->iterator, nullptr);
        expect_error_kept();
        return Kind::succeeded;
      },
      [](Ctx &ctx) {
        if (ctx.iface[0] != nullptr)
          qx_dlinterface_free(ctx.iface[0]);
        close_and_exit(ctx);
      },
  });

  list.push_back(Scenario{
      "caller_data_for_a_new_key",
      true,
      false,
      [](Ctx &ctx) {
        open_fixture_target(ctx);
        ctx.iface[0] = qx_dlinterface_register("first", nullptr);
        ctx.iface[1] = qx_dlinterface_register("second", nullptr);
        ASSERT_TRUE(ctx.iface[0] != nullptr && ctx.iface[1] != nullptr);
        ASSERT_EQ(qx_dlcaller_set_data(ctx.iface[0], ctx.target, &pre_value), nullptr);
        ctx.array_before = ctx.target->caller_data;
      },
      [](Ctx &ctx) { ctx.ptr = qx_dlcaller_set_data(ctx.iface[1], ctx.target, &one_value); },
      [](Ctx &ctx) {
        EXPECT_EQ(ctx.ptr, nullptr); // no earlier value, whatever happened
        EXPECT_EQ(qx_dlcaller_get_data(ctx.iface[0], ctx.target), &pre_value);
        if (qx__get_last_error() != sentinel) {
          // Only the last error tells this failure from a success.
          EXPECT_EQ(ctx.target->caller_data, ctx.array_before);
          EXPECT_EQ(ctx.target->caller_data[1].key, nullptr);
          EXPECT_EQ(qx_dlcaller_get_data(ctx.iface[1], ctx.target), nullptr);
          return failed_unchanged(ctx, {no_memory});
        }
        EXPECT_EQ(qx_dlcaller_get_data(ctx.iface[1], ctx.target), &one_value);
        EXPECT_EQ(ctx.target->caller_data[2].key, nullptr);
        return Kind::succeeded;
      },
      [](Ctx &ctx) {
        qx_dlinterface_free(ctx.iface[0]);
        qx_dlinterface_free(ctx.iface[1]);
        close_and_exit(ctx);
      },
  });

  list.push_back(Scenario{
      "loader_add",
      true,
      false,
      [](Ctx &ctx) {
        init(ctx);
        ctx.loader = new_loader(ctx);
      },
      [](Ctx &ctx) { ctx.rc = qx_dlloader_add(ctx.loader); },
      [](Ctx &ctx) {
        if (ctx.rc != 0) {
          EXPECT_EQ(ctx.rc, 1);
          return failed_unchanged(ctx, {no_memory});
        }
        EXPECT_EQ(registry_names(), (Strings{"qx_dlopen", "qx_preopen", "sweep_loader"}));
        EXPECT_EQ(registry().back(), ctx.loader);
        expect_error_kept();
        return Kind::succeeded;
      },
      [](Ctx &ctx) {
        if (ctx.rc == 0) {
          EXPECT_EQ(qx_dlloader_remove("sweep_loader"), ctx.loader);
        }
        std::free(ctx.loader);
        close_and_exit(ctx);
      },
  });

  list.push_back(Scenario{
      "loader_remove",
      true,
      false,
      [](Ctx &ctx) {
        init(ctx);
        ctx.loader = new_loader(ctx);
        ASSERT_EQ(qx_dlloader_add(ctx.loader), 0);
      },
      [](Ctx &ctx) { ctx.ptr = qx_dlloader_remove("sweep_loader"); },
      [](Ctx &ctx) {
        if (ctx.ptr == nullptr) {
          EXPECT_EQ(ctx.loader_exits, 0); // the removal stopped before the exit operation
          return failed_unchanged(ctx, {no_memory});
        }
        EXPECT_EQ(ctx.ptr, ctx.loader);
        EXPECT_EQ(ctx.loader_exits, 1);
        EXPECT_EQ(registry_names(), (Strings{"qx_dlopen", "qx_preopen"}));
        expect_error_kept();
        return Kind::succeeded;
      },
      [](Ctx &ctx) {
        if (ctx.ptr != nullptr)
          std::free(ctx.loader); // otherwise shutdown removes and frees it
        close_and_exit(ctx);
      },
  });

  list.push_back(Scenario{
      "enumeration",
      false,
      true, // every failure skips a directory, or the rest of the list
      [](Ctx &ctx) {
        make_tmp(ctx);
        init(ctx);
        TempDir &t = *ctx.tmp;
        for (const char *f : {"libfoo.so.1.2", "libfoo" QX_DESCRIPTOR_EXT, "README", ".hidden"})
          t.write(std::string("one/") + f, "x");
        for (const char *f : {"bar.dll", "baz.so"})
          t.write(std::string("directory-two/") + f, "x");
        ctx.expected = {t / host_name("one/README"), t / host_name("one/libfoo"),
                        t / host_name("directory-two/bar"), t / host_name("directory-two/baz")};
        if (vemi_test::windows_paths) // listed without regard to case
          std::swap(ctx.expected[0], ctx.expected[1]);
      },
      [](Ctx &ctx) {
        const std::string path =
            vemi_test::path_list({*ctx.tmp / "one", *ctx.tmp / "directory-two"});
        ctx.rc = qx_dlforeachfile(path.c_str(), collect, &ctx.names);
      },
      [](Ctx &ctx) {
        EXPECT_EQ(ctx.rc, 0);
        const Strings &all = ctx.expected;
        const Strings one(all.begin(), all.begin() + 2), two(all.begin() + 2, all.end());
        if (ctx.names == all) {
          expect_error_kept();
          return Kind::succeeded;
        }
        EXPECT_TRUE(ctx.names.empty() || ctx.names == one || ctx.names == two)
            << testing::PrintToString(ctx.names);
        EXPECT_TRUE(message_in({no_memory}));
        EXPECT_EQ(snapshot(), ctx.before);
        return Kind::succeeded;
      },
      close_and_exit,
  });

  list.push_back(Scenario{
      "error_registration",
      true,
      false,
      init,
      [](Ctx &ctx) { ctx.rc = qx_dladderror("sweep: a message of our own"); },
      [](Ctx &ctx) {
        if (ctx.rc == -1)
          return failed_unchanged(ctx, {no_memory});
        EXPECT_EQ(ctx.rc + 1, QX_ERROR_MAX + state.user_error_count);
        EXPECT_GE(ctx.rc, QX_ERROR_MAX);
        expect_error_kept();
        EXPECT_EQ(qx_dlseterror(ctx.rc), 0);
        EXPECT_STREQ(qx_dlerror(), "sweep: a message of our own");
        return Kind::succeeded;
      },
      close_and_exit,
  });

  list.push_back(Scenario{
      "advice_init",
      true,
      false,
      init,
      [](Ctx &ctx) { ctx.rc = qx_dladvise_init(&ctx.advise); },
      [](Ctx &ctx) {
        if (ctx.rc != 0) {
          EXPECT_EQ(ctx.rc, 1);
          EXPECT_EQ(ctx.advise, nullptr);
          return failed_unchanged(ctx, {no_memory});
        }
        EXPECT_NE(ctx.advise, nullptr);
        expect_error_kept();
        return Kind::succeeded;
      },
      [](Ctx &ctx) {
        qx_dladvise_destroy(&ctx.advise);
        close_and_exit(ctx);
      },
  });

  // A failed open explains itself: the explanation and the detail are the
  // library's own memory, and running out of it costs the detail, never the
  // open's own message.
  list.push_back(Scenario{
      "failed_open_explains_itself",
      true,
      true,
      [](Ctx &ctx) {
        init(ctx);
        make_tmp(ctx);
        no_env(ctx);
        ctx.tmp->write("libbroken" QX_DESCRIPTOR_EXT, "# broken\ndlname=unquoted\n");
        ctx.expected = {ctx.tmp->path()};
        ASSERT_EQ(qx_dlsetsearchpath(ctx.tmp->path().c_str()), 0);
        ctx.before = snapshot();
      },
      [](Ctx &ctx) { ctx.handle = qx_dlopenext("libbroken"); },
      [](Ctx &ctx) {
        EXPECT_EQ(ctx.handle, nullptr);
        EXPECT_EQ(snapshot(), ctx.before);
        const char *detail = qx_dlerror_detail();
        if (!message_in({"can't open the module"}))
          return failed_unchanged(ctx, {no_memory, file_not_found});
        const std::string cause = "cause: " + ctx.expected[0] + vemi_test::dirsep +
                                  "libbroken" QX_DESCRIPTOR_EXT
                                  ": line 2: the value of dlname is not written in single quotes";
        if (detail != nullptr) {
          EXPECT_NE(std::string(detail).back(), '\n');
        }
        // Without a failed allocation the detail is whole; with one, the
        // open's message stands, with its detail or without.
        if (ctx.k == 0) {
          EXPECT_NE(detail, nullptr);
          EXPECT_NE(std::string(detail != nullptr ? detail : "").find(cause), std::string::npos);
        }
        return Kind::succeeded;
      },
      [](Ctx &ctx) {
        qx_dlsetsearchpath(nullptr);
        close_and_exit(ctx);
      },
  });

  // The advice bits of 1.1: an open with no_load of a module nobody loaded
  // fails with "file not found" and a detail, whatever runs out.
  list.push_back(Scenario{
      "no_load_of_a_module_nobody_loaded",
      true,
      true,
      [](Ctx &ctx) {
        init(ctx);
        make_tmp(ctx);
        ctx.expected = {ctx.tmp->copy(vemi_test::fixture("fixture_b"), "unloaded" QX_MODULE_EXT)};
        ASSERT_EQ(qx_dladvise_init(&ctx.advise), 0);
        ASSERT_EQ(qx_dladvise_noload(&ctx.advise), 0);
        ASSERT_EQ(qx_dladvise_now(&ctx.advise), 0);
        ctx.before = snapshot();
      },
      [](Ctx &ctx) { ctx.handle = qx_dlopenadvise(ctx.expected[0].c_str(), ctx.advise); },
      [](Ctx &ctx) {
        EXPECT_EQ(ctx.handle, nullptr);
        if (!message_in({file_not_found}))
          return failed_unchanged(ctx, {no_memory});
        EXPECT_EQ(snapshot(), ctx.before);
        if (ctx.k == 0) {
          const char *detail = qx_dlerror_detail();
          EXPECT_NE(std::string(detail != nullptr ? detail : "").find("not loaded"),
                    std::string::npos);
        }
        return Kind::succeeded;
      },
      [](Ctx &ctx) {
        qx_dladvise_destroy(&ctx.advise);
        close_and_exit(ctx);
      },
  });

  return list;
}

// ---------------------------------------------------------------------------
// The driver.

struct Tally {
  unsigned long failed = 0, absorbed = 0;
};

void PrintTo(const Scenario &s, std::ostream *out) { *out << s.name; }

class Sweep : public testing::TestWithParam<Scenario> {};

// One run with the k-th allocation of the call failing (none for 0). Returns
// the number of allocations the call made.
unsigned long run(const Scenario &s, unsigned long k, Tally &tally) {
  SCOPED_TRACE(k == 0 ? std::string("clean run") : "allocation " + std::to_string(k) + " fails");
  unsigned long allocations = 0;
  {
    Ctx ctx;
    ctx.k = k;
    s.setup(ctx);
    if (testing::Test::HasFatalFailure())
      return 0;
    ctx.before = snapshot();
    ctx.handles_before = open_list();
    qx__set_last_error(sentinel);
    seam::fail_nth(k);
    s.call(ctx);
    allocations = seam::count();
    const bool refused = seam::failures() != 0;
    seam::reset();
    EXPECT_EQ(refused, k != 0);

    const Kind kind = s.check(ctx);
    if (k == 0) {
      EXPECT_EQ(kind, Kind::succeeded);
    } else if (kind == Kind::failed) {
      ++tally.failed;
    } else {
      ++tally.absorbed;
    }
    qx__set_last_error(nullptr);
    s.teardown(ctx);
  }
  expect_load_state();
#ifdef VEMI_TEST_ASAN
  // A leak is reported again by every later check: the first one names the run.
  static bool leak_reported = false;
  if (!leak_reported && __lsan_do_recoverable_leak_check() != 0) {
    leak_reported = true;
    ADD_FAILURE() << "leak after this run (see the leak report above)";
  }
#endif
  return allocations;
}

TEST_P(Sweep, EveryAllocationFailureEndsAsDocumented) {
  const Scenario &s = GetParam();
  // Failures return to the caller, also before the first start-up.
  state.alloc_die_hook = qx__alloc_die_callback;
  expect_load_state();

  Tally tally;
  const unsigned long count = run(s, 0, tally);
  ASSERT_FALSE(HasFailure()) << "the clean run must pass first";
  ASSERT_GT(count, 0u) << "the call allocates nothing";
  unsigned long passed = 0;
  const testing::TestResult &result =
      *testing::UnitTest::GetInstance()->current_test_info()->result();
  for (unsigned long k = 1; k <= count; ++k) {
    const int failures_before = result.total_part_count();
    run(s, k, tally);
    run(s, 0, tally); // and the library is as good as new
    if (result.total_part_count() == failures_before)
      ++passed;
    if (HasFatalFailure())
      break;
  }
  if (s.may_fail) {
    EXPECT_GT(tally.failed, 0u) << "no failure point ended in the documented failure";
  } else {
    EXPECT_EQ(tally.failed, 0u);
  }
  if (s.may_absorb) {
    EXPECT_GT(tally.absorbed, 0u) << "no failure point was absorbed";
  } else {
    EXPECT_EQ(tally.absorbed, 0u);
  }
  std::printf("[ sweep    ] %s: %lu failure points (%lu documented failures, %lu absorbed), "
              "%lu passed\n",
              s.name, count, tally.failed, tally.absorbed, passed);
  RecordProperty("allocations", static_cast<int>(count));
  RecordProperty("failed", static_cast<int>(tally.failed));
  RecordProperty("absorbed", static_cast<int>(tally.absorbed));
  RecordProperty("passed", static_cast<int>(passed));
}

INSTANTIATE_TEST_SUITE_P(Scenarios, Sweep, testing::ValuesIn(scenarios()),
                         [](const testing::TestParamInfo<Scenario> &info) {
                           return std::string(info.param.name);
                         });

} // namespace
