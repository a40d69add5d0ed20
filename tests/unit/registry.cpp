// The ordered registry of loaders.
#include <gtest/gtest.h>

#include "foundation/alloc_seam.hpp"
#include "state.hpp"
#include "trial_helpers.hpp"
#include "vemi.h"

using trial::FakeLoader;

namespace {

// Lists the records from front to back through the public calls: a null position asks for the
// first node, and null comes back after the last. A record registered twice appears twice.
std::vector<const qx_dlvtable *> registry() {
  std::vector<const qx_dlvtable *> out;
  for (qx_dlloader c = qx_dlloader_next(nullptr); c != nullptr; c = qx_dlloader_next(c))
    out.push_back(qx_dlloader_get(c));
  return out;
}

// Lives outside the test because the hook is a plain function pointer and its lambda cannot
// capture a local counter.
int hook_calls = 0;

} // namespace

// No qx_dlinit has run, so no loader is registered yet. Queries on the empty registry, and on a
// null position, answer null.
TEST(Registry, EmptyAtLoad) {
  EXPECT_EQ(qx_dlloader_next(nullptr), nullptr);
  EXPECT_EQ(qx_dlloader_get(nullptr), nullptr);
  EXPECT_EQ(qx_dlloader_find("qx_dlopen"), nullptr);
}

// A alone gives [A], B is put in front for [B, A], and C goes to the end for [B, A, C]. The fourth
// step of the iteration is therefore the first to return null.
TEST(Registry, AppendThenPrependGivesPrependedFirst) {
  FakeLoader a("A", QX_DLLOADER_APPEND);
  FakeLoader b("B", QX_DLLOADER_PREPEND);
  FakeLoader c("C", QX_DLLOADER_APPEND);
  ASSERT_EQ(qx_dlloader_add(&a.vt), 0);
  ASSERT_EQ(qx_dlloader_add(&b.vt), 0);
  EXPECT_EQ(registry(), (std::vector<const qx_dlvtable *>{&b.vt, &a.vt}));
  ASSERT_EQ(qx_dlloader_add(&c.vt), 0);
  EXPECT_EQ(registry(), (std::vector<const qx_dlvtable *>{&b.vt, &a.vt, &c.vt}));
  EXPECT_EQ(qx_dlloader_next(qx_dlloader_next(qx_dlloader_next(qx_dlloader_next(nullptr)))),
            nullptr);
  EXPECT_EQ(qx_dlerror(), nullptr);
}

// Each case breaks one field of an otherwise valid record, so the refusal can only come from that
// field. The record "kept" is there to show that a refusal leaves the registry as it was.
TEST(Registry, RefusesInvalidRecordsWithInvalidLoader) {
  struct Case {
    const char *what;
    void (*spoil)(qx_dlvtable &);
  };
  const Case cases[] = {
      {"priority 2", [](qx_dlvtable &v) { v.priority = static_cast<qx_dlloader_priority>(2); }},
      {"priority -1", [](qx_dlvtable &v) { v.priority = static_cast<qx_dlloader_priority>(-1); }},
      {"priority INT_MIN",
       [](qx_dlvtable &v) { v.priority = static_cast<qx_dlloader_priority>(-2147483647 - 1); }},
      {"no find_sym", [](qx_dlvtable &v) { v.find_sym = nullptr; }},
      {"no module_open", [](qx_dlvtable &v) { v.module_open = nullptr; }},
      {"no module_close", [](qx_dlvtable &v) { v.module_close = nullptr; }},
  };
  FakeLoader kept("kept");
  ASSERT_EQ(qx_dlloader_add(&kept.vt), 0);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    FakeLoader bad("bad");
    c.spoil(bad.vt);
    EXPECT_EQ(qx_dlloader_add(&bad.vt), 1);
    // Compares pointers, not text: the pending error is the library's own string, not a copy of
    // it.
    EXPECT_EQ(qx_dlerror(), qx__error_string(QX_ERROR_INVALID_LOADER));
    EXPECT_EQ(registry(), (std::vector<const qx_dlvtable *>{&kept.vt}));
  }
  EXPECT_EQ(qx_dlloader_add(nullptr), 1);
  EXPECT_STREQ(qx_dlerror(), "invalid loader");
  EXPECT_EQ(registry(), (std::vector<const qx_dlvtable *>{&kept.vt}));
}

// The two asserts confirm that the helper really leaves both callbacks null, without which the
// test would prove nothing.
TEST(Registry, AcceptsRecordWithoutInitAndExit) {
  FakeLoader plain("plain", QX_DLLOADER_PREPEND);
  ASSERT_EQ(plain.vt.loader_init, nullptr);
  ASSERT_EQ(plain.vt.loader_exit, nullptr);
  EXPECT_EQ(qx_dlloader_add(&plain.vt), 0);
  EXPECT_EQ(qx_dlloader_find("plain"), &plain.vt);
  qx_dlloader only = qx_dlloader_next(nullptr);
  ASSERT_NE(only, nullptr);
  EXPECT_EQ(qx_dlloader_get(only), &plain.vt);
  EXPECT_EQ(qx_dlloader_next(only), nullptr);
  EXPECT_EQ(qx_dlerror(), nullptr);
}

// Search runs from the front and stops at the first equal name, so a prepended loader hides an
// older one of the same name.
TEST(Registry, FindSeesFrontRecordOfTwoWithOneNameAndLeavesErrorAlone) {
  FakeLoader back("twin", QX_DLLOADER_APPEND);
  FakeLoader front("twin", QX_DLLOADER_PREPEND);
  FakeLoader other("other", QX_DLLOADER_APPEND);
  ASSERT_EQ(qx_dlloader_add(&back.vt), 0);
  ASSERT_EQ(qx_dlloader_add(&other.vt), 0);
  ASSERT_EQ(qx_dlloader_add(&front.vt), 0);
  EXPECT_EQ(registry(), (std::vector<const qx_dlvtable *>{&front.vt, &back.vt, &other.vt}));

  static const char pending[] = "pending message";
  // The library keeps the pointer it is given, which is why the message is static and can be
  // compared by address below. Neither a hit nor a miss of qx_dlloader_find may replace it.
  qx__set_last_error(pending);
  EXPECT_EQ(qx_dlloader_find("twin"), &front.vt);
  EXPECT_EQ(qx_dlloader_find("other"), &other.vt);
  EXPECT_EQ(qx_dlloader_find("missing"), nullptr);
  EXPECT_EQ(qx_dlloader_find("Twin"), nullptr); // exact, case-sensitive
  EXPECT_EQ(qx_dlloader_find("twi"), nullptr);
  EXPECT_EQ(qx_dlerror(), pending);
}

// Each registration gets a node of its own that points at the caller's record; there is no check
// for duplicates.
TEST(Registry, SameRecordMayBeRegisteredTwice) {
  FakeLoader a("A", QX_DLLOADER_APPEND);
  ASSERT_EQ(qx_dlloader_add(&a.vt), 0);
  ASSERT_EQ(qx_dlloader_add(&a.vt), 0);
  EXPECT_EQ(registry(), (std::vector<const qx_dlvtable *>{&a.vt, &a.vt}));
}

// The refused loader is a prepending one, so a half-done insertion would show at the head of the
// list.
TEST(Registry, FailedNodeAllocationCallsHookAndLeavesRegistryUnchanged) {
  FakeLoader first("first", QX_DLLOADER_APPEND);
  FakeLoader refused("refused", QX_DLLOADER_PREPEND);
  ASSERT_EQ(qx_dlloader_add(&first.vt), 0);
  // Counts the call and then hands on to the library's own callback, so the usual handling of a
  // failed allocation still takes place.
  vemi::state.alloc_die_hook = [] {
    ++hook_calls;
    qx__alloc_die_callback();
  };
  // Makes the next allocation fail, which is the one for the registry node. The failures are read
  // before the reset, and the reset lets the second attempt succeed.
  vemi::seam::fail_nth(1);
  EXPECT_EQ(qx_dlloader_add(&refused.vt), 1);
  EXPECT_EQ(vemi::seam::failures(), 1u);
  vemi::seam::reset();
  EXPECT_EQ(hook_calls, 1);
  EXPECT_EQ(qx_dlerror(), qx__error_string(QX_ERROR_NO_MEMORY));
  EXPECT_EQ(registry(), (std::vector<const qx_dlvtable *>{&first.vt}));
  EXPECT_EQ(qx_dlloader_find("refused"), nullptr);

  // With memory back, the same record goes in.
  EXPECT_EQ(qx_dlloader_add(&refused.vt), 0);
  EXPECT_EQ(registry(), (std::vector<const qx_dlvtable *>{&refused.vt, &first.vt}));
}
