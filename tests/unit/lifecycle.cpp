// Start-up and shutdown: the built-in loaders, the nesting count, the order in
// which shutdown releases what is still open, and what it leaves behind.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/alloc_seam.hpp"
#include "handle_list.hpp"
#include "modules/handle_index.hpp"
#include "modules/handle_record.hpp"
#include "recording_loader.hpp"
#include "state.hpp"
#include "vemi.h"
#include "vemi_test.hpp"

using vemi::state;
using vemi_test::open_list;
using vemi_test::RecordingLoader;
using vemi_test::take_error;
using Names = std::vector<std::string>;
using Handles = std::vector<qx_dlhandle *>;

namespace {

// The first call with a null cursor yields the head of the loader list, and the names come back in
// list order, which the tests compare exactly. Each name is copied into a string, so the result
// does not depend on the loader staying registered. With no loader left the result is empty.
Names loader_names() {
  Names names;
  for (qx_dlloader cursor = qx_dlloader_next(nullptr); cursor != nullptr;
       cursor = qx_dlloader_next(cursor))
    names.push_back(qx_dlloader_get(cursor)->name);
  return names;
}

// Follows the library's internal `kept_next` links directly. These handles have left the open list
// without being unloaded, so `open_list()` does not show them.
Handles kept_list() {
  Handles handles;
  for (qx_dlhandle *handle = state.kept_handles; handle != nullptr; handle = handle->kept_next)
    handles.push_back(handle);
  return handles;
}

// A failed open is reported without ending the test, and the caller then gets null. Opening the
// same stem again returns the same handle with one more reference, which several tests below use
// to build up counts.
qx_dlhandle *open(RecordingLoader &loader, const std::string &stem) {
  qx_dlhandle *handle = qx_dlopen(loader.path(stem).c_str());
  EXPECT_NE(handle, nullptr) << stem << ": " << take_error();
  return handle;
}

// The handle of the library's own "dlopen.a", which start-up leaves open.
void expect_only_dlopen_a() {
  // The id serves only to walk the open handles through the public iterator, and is given back at
  // the end of the check.
  qx_dlinterface_id *all = qx_dlinterface_register("lifecycle", nullptr);
  ASSERT_NE(all, nullptr);
  qx_dlhandle *handle = qx_dlhandle_iterate(all, nullptr);
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(qx_dlhandle_iterate(all, handle), nullptr) << "exactly one handle";
  const qx_dlinfo *info = qx_dlgetinfo(handle);
  EXPECT_STREQ(info->filename, "dlopen.a");
  EXPECT_STREQ(info->name, "dlopen");
  EXPECT_EQ(info->ref_count, 1);
  EXPECT_FALSE(info->is_resident);
  EXPECT_EQ(handle->vtable, qx_dlloader_find("qx_preopen"));
  qx_dlinterface_free(all);
}

} // namespace

TEST(Lifecycle, StartUpRegistersBothLoadersAndOpensDlopenA) {
  ASSERT_EQ(qx_dlinit(), 0);
  EXPECT_EQ(qx_dlerror(), nullptr);
  EXPECT_EQ(loader_names(), (Names{"qx_dlopen", "qx_preopen"}));
  expect_only_dlopen_a();
  EXPECT_EQ(state.alloc_die_hook, qx__alloc_die_callback);

  // Plants an error first, so that the null after shutdown shows a clearing and not merely that
  // nothing had gone wrong.
  qx_dlseterror(QX_ERROR_UNKNOWN);
  EXPECT_EQ(qx_dlexit(), 0);
  EXPECT_EQ(qx_dlerror(), nullptr) << "a shutdown without failures clears the last error";
  EXPECT_TRUE(loader_names().empty());
  EXPECT_EQ(state.open_handles, nullptr);
  EXPECT_EQ(state.init_count, 0);
  EXPECT_EQ(state.preopen_loader_record, nullptr);
  EXPECT_EQ(state.dlopen_loader_record, nullptr);
  EXPECT_EQ(state.alloc_die_hook, qx__alloc_die_callback) << "the hook stays installed";
}

TEST(Lifecycle, NestedStartUpAndShutdownOnlyMoveTheCount) {
  ASSERT_EQ(qx_dlinit(), 0);
  RecordingLoader loader;
  loader.add();
  // The open module makes an early release visible: its unload would appear in `loader.closed`.
  open(loader, "A");
  EXPECT_EQ(qx_dlinit(), 0);
  EXPECT_EQ(state.init_count, 2);
  EXPECT_EQ(loader_names(), (Names{"recorder", "qx_dlopen", "qx_preopen"}));

  // Takes the count from 2 to 1, so loaders and handles must stay untouched. The two open handles
  // are A and "dlopen.a".
  EXPECT_EQ(qx_dlexit(), 0);
  EXPECT_TRUE(loader.closed.empty());
  EXPECT_EQ(loader_names(), (Names{"recorder", "qx_dlopen", "qx_preopen"}));
  EXPECT_EQ(open_list().size(), 2u);

  EXPECT_EQ(qx_dlexit(), 0);
  EXPECT_EQ(loader.closed, Names{"A"});
  EXPECT_TRUE(loader_names().empty());
}

TEST(Lifecycle, ShutdownWithoutStartUpChangesNothing) {
  RecordingLoader loader;
  qx_dlvtable *record = loader.add();
  EXPECT_EQ(qx_dlexit(), 1);
  EXPECT_EQ(take_error(), "library already shutdown");
  EXPECT_EQ(state.init_count, 0);
  EXPECT_EQ(qx_dlloader_find("recorder"), record);
  EXPECT_EQ(loader.exit_calls, 0);
  // Removal hands the record back to the caller, so this test frees it itself; no successful
  // shutdown has run that could have done it.
  EXPECT_EQ(qx_dlloader_remove("recorder"), record);
  std::free(record);

  // Also after a full shutdown.
  ASSERT_EQ(qx_dlinit(), 0);
  ASSERT_EQ(qx_dlexit(), 0);
  EXPECT_EQ(qx_dlexit(), 1);
  EXPECT_EQ(take_error(), "library already shutdown");
  EXPECT_EQ(state.init_count, 0);
}

TEST(Lifecycle, StartUpAfterAFullShutdownStartsAfresh) {
  ASSERT_EQ(qx_dlinit(), 0);
  RecordingLoader loader;
  loader.add();
  open(loader, "A");
  ASSERT_EQ(qx_dlexit(), 0);

  ASSERT_EQ(qx_dlinit(), 0);
  EXPECT_EQ(loader_names(), (Names{"qx_dlopen", "qx_preopen"}));
  expect_only_dlopen_a();
  EXPECT_TRUE(kept_list().empty());
  EXPECT_EQ(qx_dlexit(), 0);
}

TEST(Lifecycle, ADependencyGoesWithItsModuleAndTheWalkRestartsFromTheHead) {
  ASSERT_EQ(qx_dlinit(), 0);
  RecordingLoader loader;
  loader.add();
  // New handles go to the head of the list, so after these opens it reads A, B, D, C, "dlopen.a",
  // with D holding two references.
  open(loader, "C");
  qx_dlhandle *d = open(loader, "D");
  EXPECT_EQ(open(loader, "D"), d);
  qx_dlhandle *b = open(loader, "B");
  qx_dlhandle *a = open(loader, "A");
  ASSERT_EQ(open_list()[0], a);
  ASSERT_EQ(open_list()[1], b);

  // A depends on B and holds B's only reference.
  a->dep_handles = static_cast<qx_dlhandle **>(vemi::rt_malloc(sizeof(qx_dlhandle *)));
  ASSERT_NE(a->dep_handles, nullptr);
  a->dep_handles[0] = b;
  // B's count is not raised: the single reference from its own open now counts as A's. Closing A
  // therefore takes B from 1 to 0 and unloads it too.
  a->dep_count = 1;

  bool a_left_before_b = false;
  loader.on_close = [&](const std::string &name) {
    if (name == "B")
      a_left_before_b = !vemi::is_open_handle(a);
  };
  // Level 1: A, then B with it; the walk meant to go on with B and starts
  // again from the head, where it finds C. D (two references) goes at level 3.
  EXPECT_EQ(qx_dlexit(), 0);
  EXPECT_EQ(loader.closed, (Names{"A", "B", "C", "D"}));
  EXPECT_TRUE(a_left_before_b);
  EXPECT_EQ(state.open_handles, nullptr);
}

TEST(Lifecycle, AHandleOpenedThreeTimesIsReleasedAtLevelsThreeFourAndFive) {
  ASSERT_EQ(qx_dlinit(), 0);
  RecordingLoader loader;
  loader.add();

  // Probes: Q<n> is unloaded in the pass at level n and notes the count of H
  // after that pass has visited H. Each probe arms the next one, which stands
  // ahead of it on the list and is therefore first met in the following pass.
  qx_dlhandle *probe[6] = {};
  // Opened in rising order, the probes stand as Q5, Q4, Q3, Q2, Q1 from the head. Index 0 stays
  // unused so that the index equals the level.
  for (int n = 1; n <= 5; ++n)
    probe[n] = open(loader, "Q" + std::to_string(n));
  // A count of 1000 is far above the levels this shutdown reaches, so a probe stays put until the
  // one before it sets its count to 1.
  for (int n = 2; n <= 5; ++n)
    probe[n]->info.ref_count = 1000;
  // Opened last, H stands ahead of every probe, so each pass visits it before the probe reads its
  // count.
  qx_dlhandle *h = open(loader, "H");
  ASSERT_EQ(open(loader, "H"), h);
  ASSERT_EQ(open(loader, "H"), h);
  ASSERT_EQ(h->info.ref_count, 3);
  ASSERT_EQ(open_list()[0], h);

  std::vector<int> seen;
  bool h_gone = false;
  loader.on_close = [&](const std::string &name) {
    if (name == "H") {
      h_gone = true;
      return;
    }
    int level = name[1] - '0';
    // Once H is unloaded its record must not be read, so 0 is noted in its place.
    seen.push_back(h_gone ? 0 : h->info.ref_count);
    if (level < 5)
      probe[level + 1]->info.ref_count = 1;
  };
  EXPECT_EQ(qx_dlexit(), 0);
  // H holds 3 while the level is below its count. Level 3 takes it to 2, level 4 to 1 and level 5
  // to 0, one reference a pass. That last step unloads H just before Q5.
  EXPECT_EQ(seen, (std::vector<int>{3, 3, 2, 1, 0}));
  EXPECT_EQ(loader.closed, (Names{"Q1", "Q2", "Q3", "Q4", "H", "Q5"}));
}

TEST(Lifecycle, AResidentHandleAtTheHeadIsDroppedAndKept) {
  ASSERT_EQ(qx_dlinit(), 0);
  RecordingLoader loader;
  loader.add();
  open(loader, "N");
  // Opened after N, so R is at the head when shutdown begins; the next test swaps the two.
  qx_dlhandle *r = open(loader, "R");
  ASSERT_EQ(qx_dlmakeresident(r), 0);

  EXPECT_EQ(qx_dlexit(), 0);
  EXPECT_EQ(qx_dlerror(), nullptr);
  EXPECT_EQ(loader.closed, Names{"N"});
  EXPECT_EQ(state.open_handles, nullptr);
  EXPECT_EQ(kept_list(), Handles{r});
  EXPECT_STREQ(r->info.filename, "/vemi-fake/R");
  // No handle on the list uses the loader any more, so it went as well.
  EXPECT_TRUE(loader_names().empty());
  EXPECT_EQ(loader.exit_calls, 1);
}

TEST(Lifecycle, AResidentHandleBehindANonResidentOneKeepsItsLoader) {
  ASSERT_EQ(qx_dlinit(), 0);
  RecordingLoader loader;
  qx_dlvtable *record = loader.add();
  qx_dlhandle *r = open(loader, "R");
  ASSERT_EQ(qx_dlmakeresident(r), 0);
  open(loader, "N");

  EXPECT_EQ(qx_dlexit(), 0);
  EXPECT_EQ(qx_dlerror(), nullptr);
  EXPECT_EQ(loader.closed, Names{"N"});
  // With N ahead of it, R is not dropped from the open list. It still uses the recorder, so that
  // loader stays registered and its exit function is not called.
  EXPECT_EQ(open_list(), Handles{r});
  EXPECT_EQ(qx_dlloader_find("recorder"), record);
  EXPECT_EQ(loader.exit_calls, 0);
  EXPECT_TRUE(kept_list().empty());

  // A new start-up forgets the handle, which stays loaded and reachable.
  ASSERT_EQ(qx_dlinit(), 0);
  expect_only_dlopen_a();
  EXPECT_EQ(kept_list(), Handles{r});
  // The recorder outlived the first shutdown and now follows the built-in loaders, whereas one
  // added after start-up stands before them.
  EXPECT_EQ(loader_names(), (Names{"qx_dlopen", "qx_preopen", "recorder"}));
  // R is on the kept list now and no longer holds the recorder back, so this shutdown removes it.
  // R itself is never closed.
  EXPECT_EQ(qx_dlexit(), 0);
  EXPECT_TRUE(loader_names().empty());
  EXPECT_EQ(loader.closed, Names{"N"});
}

TEST(Lifecycle, AFailingCloseIsCountedAndItsErrorStays) {
  ASSERT_EQ(qx_dlinit(), 0);
  RecordingLoader loader;
  loader.add();
  open(loader, "F");
  // Set after the open, so only the unload during shutdown fails. The return value of 1 counts
  // that one failure.
  loader.close_result = 1;

  EXPECT_EQ(qx_dlexit(), 1);
  EXPECT_EQ(qx__get_last_error(), loader.close_error);
  EXPECT_EQ(loader.closed, Names{"F"});
  EXPECT_TRUE(loader_names().empty()) << "the failure does not stop the shutdown";
  EXPECT_EQ(state.open_handles, nullptr);
}

TEST(Lifecycle, ARecordRegisteredTwiceIsFreedOnce) {
  ASSERT_EQ(qx_dlinit(), 0);
  RecordingLoader loader;
  qx_dlvtable *record = loader.make_record();
  ASSERT_EQ(qx_dlloader_add(record), 0);
  ASSERT_EQ(qx_dlloader_add(record), 0);
  EXPECT_EQ(loader_names(), (Names{"recorder", "recorder", "qx_dlopen", "qx_preopen"}));

  EXPECT_EQ(qx_dlexit(), 0);
  // The exit function runs once per registration, although both share one record.
  EXPECT_EQ(loader.exit_calls, 2);
  EXPECT_TRUE(loader_names().empty());
}

TEST(Lifecycle, TheUserSearchPathIsFreedByStartUpAndByShutdown) {
  ASSERT_EQ(qx_dlsetsearchpath("/vemi-none/a:/vemi-none/b"), 0);
  // Makes sure a path was really set, so the null after start-up proves that start-up discarded
  // it. The second half does the same for shutdown.
  ASSERT_NE(qx_dlgetsearchpath(), nullptr);
  ASSERT_EQ(qx_dlinit(), 0);
  EXPECT_EQ(qx_dlgetsearchpath(), nullptr);

  ASSERT_EQ(qx_dladdsearchdir("/vemi-none/c"), 0);
  ASSERT_NE(qx_dlgetsearchpath(), nullptr);
  EXPECT_EQ(qx_dlexit(), 0);
  EXPECT_EQ(qx_dlgetsearchpath(), nullptr);
}
