// The system dynamic loader, with real modules, and the copies it keeps of
// the host's messages.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "foundation/alloc_seam.hpp"
#include "foundation/error.hpp"
#include "state.hpp"
#include "trial_helpers.hpp"
#include "vemi.h"
#include "vemi_test.hpp"

using trial::FakeLoader;
using vemi::state;
using vemi_test::fixture;
using vemi_test::host_has_loaded;

namespace {

// Registers the system dynamic loader by hand, as start-up would.
const qx_dlvtable *register_dlopen_loader() {
  const qx_dlvtable *vt = dlopen_QXX_get_vtable(nullptr);
  if (vt == nullptr || qx_dlloader_add(vt) != 0)
    return nullptr;
  return vt;
}

bool is_table_message(const char *message) {
  for (int code = 0; code < QX_ERROR_MAX; ++code)
    if (message == qx__error_string(code))
      return true;
  return false;
}

// What the host itself says when asked to open `path`.
std::string host_refusal(const std::string &path) {
  dlerror();
  void *h = dlopen(path.c_str(), RTLD_LAZY);
  if (h != nullptr) {
    dlclose(h);
    return "";
  }
  const char *e = dlerror();
  return e != nullptr ? e : "";
}

template <class F> F symbol_as(void *address) { return reinterpret_cast<F>(address); }

} // namespace

TEST(DlopenLoader, RealModuleOpensResolvesAndUnloadsOnLastClose) {
  const qx_dlvtable *vt = register_dlopen_loader();
  ASSERT_NE(vt, nullptr);
  const std::string path = fixture("fixture_a");
  ASSERT_FALSE(host_has_loaded(path));

  static const char earlier[] = "earlier failure";
  qx__set_last_error(earlier);
  qx_dlhandle *h = trial::open(path.c_str());
  ASSERT_NE(h, nullptr) << qx_dlerror();
  trial::name(h, "fixture_a");
  EXPECT_EQ(qx__get_last_error(), earlier);
  EXPECT_EQ(h->vtable, vt);
  EXPECT_TRUE(host_has_loaded(path));

  void *local = qx_dlsym(h, "answer"); // the module-local name wins
  ASSERT_NE(local, nullptr);
  EXPECT_EQ(symbol_as<int (*)()>(local)(), 42);
  void *plain = qx_dlsym(h, "plain_only");
  ASSERT_NE(plain, nullptr);
  EXPECT_EQ(symbol_as<int (*)()>(plain)(), 7);
  EXPECT_EQ(qx__get_last_error(), earlier);
  EXPECT_EQ(qx_dlsym(h, "no_such_symbol"), nullptr);
  const char *missing = qx_dlerror();
  ASSERT_NE(missing, nullptr);
  EXPECT_FALSE(is_table_message(missing));
  EXPECT_NE(std::string(missing).find("no_such_symbol"), std::string::npos) << missing;

  ASSERT_EQ(trial::open(path.c_str()), h);
  EXPECT_EQ(h->info.ref_count, 2);
  EXPECT_EQ(qx_dlclose(h), 0);
  EXPECT_TRUE(host_has_loaded(path));
  EXPECT_EQ(qx_dlclose(h), 0);
  EXPECT_FALSE(host_has_loaded(path));
  EXPECT_EQ(state.open_handles, nullptr);
  EXPECT_EQ(qx_dlerror(), nullptr);
}

TEST(DlopenLoader, TryingTheRecordOnAZeroFilledHandleNeedsNoRegistry) {
  const qx_dlvtable *vt = dlopen_QXX_get_vtable(nullptr);
  ASSERT_NE(vt, nullptr);
  const std::string path = fixture("fixture_b");
  auto *record = static_cast<qx_dlhandle *>(qx__zalloc(sizeof(qx_dlhandle)));
  qx_dlhandle *h = record;
  ASSERT_EQ(vemi::tryall_dlopen(&h, path.c_str(), nullptr, vt), 0);
  EXPECT_EQ(h, record);
  EXPECT_STREQ(h->info.filename, path.c_str());
  EXPECT_NE(h->info.filename, path.c_str()); // a copy of its own
  EXPECT_TRUE(host_has_loaded(path));
  EXPECT_NE(vt->find_sym(vt->loader_data, h->module, "fixture_b_only"), nullptr);
  EXPECT_EQ(vt->module_close(vt->loader_data, h->module), 0);
  EXPECT_FALSE(host_has_loaded(path));
  vemi::free_handle_record(record);
}

struct Visibility {
  const char *fixture;
  const char *marker;
  int (*advise)(qx_dladvise **); // null: open without advice
  bool visible;
};

void PrintTo(const Visibility &v, std::ostream *os) { *os << v.fixture; }

class DlopenVisibility : public ::testing::TestWithParam<Visibility> {};

// Each case has a module of its own, so that one case's global symbols
// cannot show up in another.
TEST_P(DlopenVisibility, OnlyGlobalAdviceExportsTheModulesSymbols) {
  const Visibility &c = GetParam();
  ASSERT_NE(register_dlopen_loader(), nullptr);
  ASSERT_EQ(dlsym(RTLD_DEFAULT, c.marker), nullptr);
  qx_dladvise *advise = nullptr;
  if (c.advise != nullptr) {
    ASSERT_EQ(qx_dladvise_init(&advise), 0);
    c.advise(&advise);
  }
  const std::string path = fixture(c.fixture);
  qx_dlhandle *h = trial::open(path.c_str(), advise);
  ASSERT_NE(h, nullptr) << qx_dlerror();
  EXPECT_EQ(dlsym(RTLD_DEFAULT, c.marker) != nullptr, c.visible);
  EXPECT_NE(dlsym(h->module, c.marker), nullptr);
  const bool global = c.advise == qx_dladvise_global;
  const bool local = c.advise == qx_dladvise_local;
  EXPECT_EQ(qx_dlgetinfo(h)->is_symglobal, global ? 1u : 0u);
  EXPECT_EQ(qx_dlgetinfo(h)->is_symlocal, local ? 1u : 0u);
  if (advise != nullptr) { // the loader leaves the advice alone
    EXPECT_EQ(advise->is_symglobal, global ? 1u : 0u);
  }
  qx_dladvise_destroy(&advise);
  EXPECT_EQ(qx_dlclose(h), 0);
  // A global lookup that found a module's symbol makes the host keep that
  // module for the program, so only the private ones can be seen to unload.
  if (!c.visible) {
    EXPECT_FALSE(host_has_loaded(path));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Advice, DlopenVisibility,
    ::testing::Values(Visibility{"vis_global", "vis_global_marker", qx_dladvise_global, true},
                      Visibility{"vis_local", "vis_local_marker", qx_dladvise_local, false},
                      Visibility{"vis_none", "vis_none_marker", nullptr, false}),
    [](const auto &info) { return std::string(info.param.fixture); });

TEST(DlopenLoader, GetVtableKeepsOneRecordPerLoaderData) {
  int data = 0, other = 0;
  const qx_dlvtable *vt = dlopen_QXX_get_vtable(&data);
  ASSERT_NE(vt, nullptr);
  EXPECT_STREQ(vt->name, "qx_dlopen");
  EXPECT_EQ(vt->sym_prefix, nullptr);
  EXPECT_EQ(vt->loader_init, nullptr);
  EXPECT_NE(vt->module_open, nullptr);
  EXPECT_NE(vt->module_close, nullptr);
  EXPECT_NE(vt->find_sym, nullptr);
  EXPECT_NE(vt->loader_exit, nullptr);
  EXPECT_EQ(vt->loader_data, &data);
  EXPECT_EQ(vt->priority, QX_DLLOADER_PREPEND);

  EXPECT_EQ(dlopen_QXX_get_vtable(&data), vt);
  EXPECT_EQ(qx_dlerror(), nullptr);
  EXPECT_EQ(dlopen_QXX_get_vtable(&other), nullptr);
  EXPECT_EQ(qx_dlerror(), qx__error_string(QX_ERROR_INIT_LOADER));
  EXPECT_EQ(dlopen_QXX_get_vtable(nullptr), nullptr);
  EXPECT_STREQ(qx_dlerror(), "loader initialization failed");
  EXPECT_EQ(vt->loader_data, &data); // the refused data did not get in

  // After the exit operation the record belongs to the caller, and the next
  // request makes a fresh one.
  EXPECT_EQ(vt->loader_exit(vt->loader_data), 0);
  EXPECT_EQ(state.dlopen_loader_record, nullptr);
  vemi::rt_free(const_cast<qx_dlvtable *>(vt));
  const qx_dlvtable *fresh = dlopen_QXX_get_vtable(&other);
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(fresh->loader_data, &other);
}

TEST(DlopenLoader, GetVtableOutOfMemoryGivesNull) {
  state.alloc_die_hook = qx__alloc_die_callback;
  vemi::seam::fail_nth(1);
  EXPECT_EQ(dlopen_QXX_get_vtable(nullptr), nullptr);
  vemi::seam::reset();
  EXPECT_EQ(qx_dlerror(), qx__error_string(QX_ERROR_NO_MEMORY));
  EXPECT_EQ(state.dlopen_loader_record, nullptr);
  EXPECT_NE(dlopen_QXX_get_vtable(nullptr), nullptr);
}

TEST(DlopenLoader, NullFileNameOpensTheProgram) {
  const qx_dlvtable *vt = register_dlopen_loader();
  ASSERT_NE(vt, nullptr);
  qx_dlhandle *self = trial::open(nullptr);
  ASSERT_NE(self, nullptr) << qx_dlerror();
  EXPECT_EQ(self->info.filename, nullptr);
  void *program = dlopen(nullptr, RTLD_LAZY);
  EXPECT_EQ(self->module, program);
  dlclose(program);
  EXPECT_EQ(trial::open(nullptr), self);
  EXPECT_EQ(self->info.ref_count, 2);
#ifdef _WIN32
  // A Windows program's handle finds what the program exports: here nothing,
  // and the lookup fails with the host's message.
  EXPECT_EQ(qx_dlsym(self, "malloc"), nullptr);
  const char *lookup = qx_dlerror();
  ASSERT_NE(lookup, nullptr);
  EXPECT_FALSE(is_table_message(lookup));
  EXPECT_NE(std::string(lookup).find("malloc"), std::string::npos) << lookup;
#else
  // The program's global scope includes the runtime library.
  EXPECT_EQ(qx_dlsym(self, "malloc"), dlsym(RTLD_DEFAULT, "malloc"));
#endif
  EXPECT_EQ(qx_dlclose(self), 0);
  EXPECT_EQ(qx_dlclose(self), 0);
  EXPECT_EQ(qx_dlerror(), nullptr);
}

TEST(DlopenLoader, FileTheHostRefusesLeavesTheHostsMessage) {
  const qx_dlvtable *vt = dlopen_QXX_get_vtable(nullptr);
  ASSERT_NE(vt, nullptr);
  FakeLoader fallback("fallback"); // registered, but not tried
  ASSERT_EQ(qx_dlloader_add(&fallback.vt), 0);
  vemi_test::TempDir dir;
  const std::string files[] = {std::string(VEMI_FIXTURE_DIR) + "/not_a_module" + QX_MODULE_EXT,
                               dir / ("missing" + std::string(QX_MODULE_EXT))};
  for (const std::string &file : files) {
    SCOPED_TRACE(file);
    const std::string expected = host_refusal(file);
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(trial::open(file.c_str(), nullptr, vt), nullptr);
    const char *message = qx_dlerror();
    ASSERT_NE(message, nullptr);
    EXPECT_FALSE(is_table_message(message));
    EXPECT_EQ(message, expected);
    EXPECT_FALSE(host_has_loaded(file));
  }
  EXPECT_EQ(fallback.opens, 0);
  EXPECT_EQ(state.open_handles, nullptr);
}

// The module-local attempt of each lookup of a plain-only name is a host
// failure that the library throws away: it must neither change a message
// that is pending nor use up the storage of one that was handed out.
TEST(HostMessages, HostTextSurvivesManySymbolFallbacks) {
  ASSERT_NE(register_dlopen_loader(), nullptr);
  qx_dlhandle *h = trial::open(fixture("fixture_a").c_str());
  ASSERT_NE(h, nullptr);
  trial::name(h, "fixture_a");

  vemi_test::TempDir dir;
  for (bool handed_out : {false, true}) {
    SCOPED_TRACE(handed_out ? "handed out" : "pending");
    const std::string missing = dir / ("first" + std::string(QX_MODULE_EXT));
    ASSERT_EQ(trial::open(missing.c_str()), nullptr);
    const char *message = handed_out ? qx_dlerror() : qx__get_last_error();
    ASSERT_NE(message, nullptr);
    const std::string copy(message, std::strlen(message) + 1);
    ASSERT_NE(copy.find("first"), std::string::npos) << copy;

    // "fixture_a_QXX_plain_only" misses (a host message), "plain_only" hits.
    for (int i = 0; i < 10000; ++i)
      ASSERT_NE(qx_dlsym(h, "plain_only"), nullptr) << i;
    EXPECT_EQ(std::string(message, std::strlen(message) + 1), copy);
    EXPECT_EQ(qx_dlerror(), handed_out ? nullptr : message);
  }
  EXPECT_EQ(qx_dlclose(h), 0);
}

TEST(HostMessages, PendingHostTextSurvivesTrialWithFailingHostFirst) {
  const qx_dlvtable *vt = register_dlopen_loader(); // first in the registry
  ASSERT_NE(vt, nullptr);
  FakeLoader fallback("fallback");
  ASSERT_EQ(qx_dlloader_add(&fallback.vt), 0);

  vemi_test::TempDir dir;
  const std::string first = dir / ("first" + std::string(QX_MODULE_EXT));
  const std::string second = dir / ("second" + std::string(QX_MODULE_EXT));
  ASSERT_EQ(trial::open(first.c_str(), nullptr, vt), nullptr);
  const char *pending = qx__get_last_error();
  ASSERT_NE(pending, nullptr);
  const std::string copy = pending;

  qx_dlhandle *h = trial::open(second.c_str());
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->vtable, &fallback.vt);
  EXPECT_EQ(fallback.opens, 1);
  const char *after = qx_dlerror();
  EXPECT_EQ(after, pending);
  ASSERT_NE(after, nullptr);
  EXPECT_EQ(std::string(after), copy);
  EXPECT_EQ(copy.find("second"), std::string::npos);
}

TEST(HostMessages, HostTextLongerThanTheBoundIsCutWithAMark) {
  ASSERT_NE(register_dlopen_loader(), nullptr);
  constexpr std::size_t bound = vemi::max_host_message;
  // A name well past the bound, in directory parts short enough for the host.
  std::string path = "/nonexistent-vemi-dir";
  while (path.size() < 2 * bound)
    path += "/" + std::string(200, 'd');
  path += "/module" + std::string(QX_MODULE_EXT);
  const std::string expected = host_refusal(path);
  ASSERT_GT(expected.size(), bound) << expected;

  EXPECT_EQ(trial::open(path.c_str()), nullptr);
  const char *message = qx_dlerror();
  ASSERT_NE(message, nullptr);
  EXPECT_EQ(std::string(message), expected.substr(0, bound - 3) + "...");
}

TEST(HostMessages, KeptCopiesAreWholeUpToTheBoundAndCutWithAMarkPastIt) {
  EXPECT_EQ(vemi::keep_host_message(nullptr), nullptr);
  constexpr std::size_t bound = vemi::max_host_message;
  const std::string e_acute = "\xc3\xa9"; // two bytes
  struct Case {
    std::string text, kept;
  };
  const Case cases[] = {
      {"", ""},
      {std::string(bound, 'y'), std::string(bound, 'y')},
      {std::string(bound + 1, 'y'), std::string(bound - 3, 'y') + "..."},
      {std::string(3 * bound, 'x'), std::string(bound - 3, 'x') + "..."},
      // A character that the cut would split goes whole.
      {std::string(bound - 4, 'z') + e_acute + "tail", std::string(bound - 4, 'z') + "..."},
      {std::string(bound - 5, 'z') + e_acute + "tail",
       std::string(bound - 5, 'z') + e_acute + "..."},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text.size());
    const char *kept = vemi::keep_host_message(c.text.c_str());
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(std::string(kept), c.kept);
  }
}

// A copy handed out stays readable while 255 later host messages are handed
// out, and any number of others are made pending and thrown away; the next
// copy after those takes its slot.
TEST(HostMessages, HandedOutCopiesLastForAFullRing) {
  constexpr unsigned slots = vemi::HostMessages::slot_count;
  qx__set_last_error(vemi::keep_host_message("first host text"));
  const char *first = qx_dlerror();
  ASSERT_STREQ(first, "first host text");
  std::string text;
  for (unsigned i = 1; i < slots; ++i) {
    for (int j = 0; j < 3; ++j) {
      const vemi::SavedError saved;
      qx__set_last_error(vemi::keep_host_message("thrown away"));
      saved.restore();
    }
    text = "later " + std::to_string(i);
    qx__set_last_error(vemi::keep_host_message(text.c_str()));
    const char *later = qx_dlerror();
    EXPECT_NE(later, first);
    EXPECT_STREQ(later, text.c_str());
  }
  EXPECT_STREQ(first, "first host text");
  EXPECT_EQ(qx_dlerror(), nullptr);
}
