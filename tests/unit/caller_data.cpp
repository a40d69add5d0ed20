// Caller data on handles, and walking, searching and mapping over the open
// handles through an interface.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/alloc_seam.hpp"
#include "modules/handle_record.hpp"
#include "state.hpp"
#include "vemi.h"
#include "vemi_test.hpp"

using vemi_test::take_error;
using Handles = std::vector<qx_dlhandle *>;

namespace {

// Exercises caller data and handle walking against three open handles: the one present after
// qx_dlinit, then the preloaded modules ca.a and cb.a, which the fixture opens in that order. Two
// registered interfaces act both as keys for the data and as the argument to iterate, fetch and
// map. Some tests read a handle's caller_data array directly to see how it grows, and the order of
// opening fixes the order that walks and maps must show.
int a_target, b_target;
// An entry with a null address names a module, and the entries after it are its symbols: ca_QXX_f
// is f in module ca. The null name ends the table.
const qx_dlsymlist modules[] = {
    {"@PROGRAM@", nullptr}, {"ca.a", nullptr},       {"ca_QXX_f", &a_target},
    {"cb.a", nullptr},      {"cb_QXX_f", &b_target}, {nullptr, nullptr},
};

// Used entries of the handle's array, up to the one with the null key.
std::size_t used_entries(const qx_dlhandle *handle) {
  // A handle without an array counts as zero. Otherwise the loop relies on the null key at the
  // end, which is not counted: k1, k2, null gives 2.
  std::size_t n = 0;
  if (handle->caller_data != nullptr)
    while (handle->caller_data[n].key != nullptr)
      ++n;
  return n;
}

class CallerData : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_EQ(qx_dlinit(), 0);
    // Must be read before the opens below, while the head of the list is still the handle that
    // qx_dlinit left there.
    dlopen_a = vemi::state.open_handles;
    ASSERT_NE(dlopen_a, nullptr);
    ASSERT_EQ(qx_dlpreload(modules), 0);
    a = qx_dlopen("ca.a");
    b = qx_dlopen("cb.a");
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    // With no filter, an interface lets every handle through, so walks under k1 see all three.
    k1 = qx_dlinterface_register("k1", nullptr);
    k2 = qx_dlinterface_register("k2", nullptr);
    ASSERT_NE(k1, nullptr);
    ASSERT_NE(k2, nullptr);
  }
  void TearDown() override {
    qx_dlinterface_free(k1);
    qx_dlinterface_free(k2);
    // The tests leave a and b open, so qx_dlexit has to succeed with handles still in the list.
    EXPECT_EQ(qx_dlexit(), 0);
  }

  Handles walk(qx_dlinterface_id *iface) {
    Handles handles;
    // Null asks for the first handle; after that each handle is passed back to find its successor,
    // so none may be closed during the walk.
    for (qx_dlhandle *h = qx_dlhandle_iterate(iface, nullptr); h != nullptr;
         h = qx_dlhandle_iterate(iface, h))
      handles.push_back(h);
    return handles;
  }

  qx_dlhandle *dlopen_a = nullptr, *a = nullptr, *b = nullptr;
  qx_dlinterface_id *k1 = nullptr, *k2 = nullptr;
  // Only the addresses of these serve as data; their values are never read.
  int x = 0, y = 0, z = 0;
};

} // namespace

TEST_F(CallerData, TheArrayGrowsByOneEntryForEachNewKeyOnly) {
  EXPECT_EQ(a->caller_data, nullptr);
  EXPECT_EQ(qx_dlcaller_set_data(k1, a, &x), nullptr);
  ASSERT_NE(a->caller_data, nullptr);
  EXPECT_EQ(used_entries(a), 1u) << "the data and the terminator";
  EXPECT_EQ(a->caller_data[0].key, k1);

  EXPECT_EQ(qx_dlcaller_set_data(k2, a, &y), nullptr);
  EXPECT_EQ(used_entries(a), 2u);
  EXPECT_EQ(a->caller_data[1].key, k2) << "in the order the keys were first attached";

  caller_data_entry *array = a->caller_data;
  // Zeroes the allocation count, so that the check below covers just the replacement of k1's data.
  vemi::seam::reset();
  EXPECT_EQ(qx_dlcaller_set_data(k1, a, &z), &x);
  EXPECT_EQ(vemi::seam::count(), 0u) << "a known key allocates nothing";
  EXPECT_EQ(a->caller_data, array);
  EXPECT_EQ(used_entries(a), 2u);
  EXPECT_EQ(qx_dlcaller_get_data(k1, a), &z);
  EXPECT_EQ(qx_dlcaller_get_data(k2, a), &y);
  EXPECT_EQ(qx_dlerror(), nullptr);
}

TEST_F(CallerData, NullDataKeepsItsKey) {
  EXPECT_EQ(qx_dlcaller_set_data(k1, a, &x), nullptr);
  // Storing null is a replacement, not a removal: this call hands back &x, the next one hands back
  // the stored null, and the entry count stays at 1.
  EXPECT_EQ(qx_dlcaller_set_data(k1, a, nullptr), &x);
  EXPECT_EQ(qx_dlcaller_get_data(k1, a), nullptr);
  EXPECT_EQ(qx_dlcaller_set_data(k1, a, nullptr), nullptr);
  EXPECT_EQ(used_entries(a), 1u);

  // A key never set on a handle, and a handle without data.
  EXPECT_EQ(qx_dlcaller_get_data(k2, a), nullptr);
  EXPECT_EQ(qx_dlcaller_get_data(k1, b), nullptr);
  // Asking for data must not create an array on a handle that has none.
  EXPECT_EQ(b->caller_data, nullptr);
}

TEST_F(CallerData, OneKeyOnTwoHandlesHoldsTwoValues) {
  EXPECT_EQ(qx_dlcaller_set_data(k1, a, &x), nullptr);
  EXPECT_EQ(qx_dlcaller_set_data(k1, b, &y), nullptr);
  EXPECT_EQ(qx_dlcaller_get_data(k1, a), &x);
  EXPECT_EQ(qx_dlcaller_get_data(k1, b), &y);
  EXPECT_EQ(qx_dlcaller_set_data(k1, b, &z), &y);
  EXPECT_EQ(qx_dlcaller_get_data(k1, a), &x);
}

TEST_F(CallerData, FreeingAnInterfaceDropsTheDataHeldUnderIt) {
  ASSERT_EQ(qx_dlcaller_set_data(k1, a, &x), nullptr);
  ASSERT_EQ(qx_dlcaller_set_data(k2, a, &y), nullptr);
  ASSERT_EQ(qx_dlcaller_set_data(k1, b, &z), nullptr);
  // Keeps the freed key's value for the comparisons below, since k1 is cleared and then reused.
  qx_dlinterface_id *old = k1;
  qx_dlinterface_free(k1);
  k1 = nullptr;

  // The entries stay, with their data gone; other keys keep theirs. The old
  // key is only compared, never followed.
  EXPECT_EQ(used_entries(a), 2u);
  EXPECT_EQ(a->caller_data[0].key, old);
  EXPECT_EQ(a->caller_data[0].data, nullptr);
  EXPECT_EQ(b->caller_data[0].data, nullptr);
  EXPECT_EQ(qx_dlcaller_get_data(old, a), nullptr);
  EXPECT_EQ(qx_dlcaller_get_data(k2, a), &y);

  // An interface registered later, whether or not it got the same block,
  // starts with no data.
  k1 = qx_dlinterface_register("k1 again", nullptr);
  ASSERT_NE(k1, nullptr);
  EXPECT_EQ(qx_dlcaller_get_data(k1, a), nullptr);
  EXPECT_EQ(qx_dlcaller_get_data(k1, b), nullptr);
  // Returns null on either path: a reused block matches the first entry, whose data was cleared,
  // while a new address has no entry yet.
  EXPECT_EQ(qx_dlcaller_set_data(k1, a, &x), nullptr);
  EXPECT_EQ(qx_dlcaller_get_data(k1, a), &x);
}

TEST_F(CallerData, IterationRunsFromTheNewestHandleToTheOldest) {
  EXPECT_EQ(walk(k1), (Handles{b, a, dlopen_a}));
  EXPECT_STREQ(qx_dlgetinfo(dlopen_a)->filename, "dlopen.a");
  // Continuing from the oldest handle ends the walk.
  EXPECT_EQ(qx_dlhandle_iterate(k1, dlopen_a), nullptr);
}

namespace {

std::vector<std::string> filter_saw;
int reject_all(qx_dlhandle *, const char *id_string) {
  filter_saw.push_back(id_string);
  // Non-zero from a filter hides the handle from the interface.
  return 1;
}
int calls = 0;
int count_call(qx_dlhandle *, void *) {
  ++calls;
  return 0;
}

} // namespace

TEST_F(CallerData, AFilterRejectingEveryHandleLeavesNothingToVisit) {
  // A writable array, so the caller's text can be changed after registration to prove that the
  // filter still gets "rejector".
  char id[] = "rejector";
  qx_dlinterface_id *none = qx_dlinterface_register(id, reject_all);
  ASSERT_NE(none, nullptr);
  id[0] = 'X'; // the interface keeps a copy

  filter_saw.clear();
  EXPECT_EQ(qx_dlhandle_iterate(none, nullptr), nullptr);
  // One iterate call offers all three handles to the filter before it gives up, hence three
  // identical strings.
  EXPECT_EQ(filter_saw, (std::vector<std::string>(3, "rejector")));
  EXPECT_EQ(qx_dlhandle_fetch(none, "ca"), nullptr);
  calls = 0;
  EXPECT_EQ(qx_dlhandle_map(none, count_call, nullptr), 0);
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(qx_dlerror(), nullptr);
  qx_dlinterface_free(none);
}

TEST_F(CallerData, FetchFindsByModuleNameAndPassesOverTheProgram) {
  qx_dlhandle *program = qx_dlopen(nullptr);
  ASSERT_NE(program, nullptr) << take_error();
  ASSERT_EQ(qx_dlgetinfo(program)->name, nullptr);
  // The program's handle is the newest, so each fetch below meets its null name first and has to
  // step past it to reach a, b or dlopen_a.
  ASSERT_EQ(walk(k1).front(), program);

  EXPECT_EQ(qx_dlhandle_fetch(k1, "ca"), a);
  EXPECT_EQ(qx_dlhandle_fetch(k1, "cb"), b);
  EXPECT_EQ(qx_dlhandle_fetch(k1, "dlopen"), dlopen_a);
  EXPECT_EQ(qx_dlhandle_fetch(k1, "ca.a"), nullptr) << "not by file name";
  EXPECT_EQ(qx_dlhandle_fetch(k1, ""), nullptr);
  EXPECT_EQ(qx_dlerror(), nullptr);
}

namespace {

Handles mapped;
// Visiting b makes the size 1 and returns 0; visiting a makes it 2 and returns 7, so dlopen_a is
// never reached.
int seven_on_second(qx_dlhandle *handle, void *data) {
  mapped.push_back(handle);
  EXPECT_EQ(data, &mapped);
  return mapped.size() == 2 ? 7 : 0;
}
int record(qx_dlhandle *handle, void *) {
  mapped.push_back(handle);
  return 0;
}

} // namespace

TEST_F(CallerData, MapVisitsInListOrderAndStopsAtTheFirstNonZero) {
  mapped.clear();
  EXPECT_EQ(qx_dlhandle_map(k1, record, nullptr), 0);
  EXPECT_EQ(mapped, (Handles{b, a, dlopen_a}));

  // The callback decides by the size of this shared list. With the three handles from the first
  // map still in it, the size would start at 4 and 7 would never be returned.
  mapped.clear();
  EXPECT_EQ(qx_dlhandle_map(k1, seven_on_second, &mapped), 7);
  EXPECT_EQ(mapped, (Handles{b, a}));
}

using CallerDataDeathTest = CallerData;

// The alias gives the suite a name ending in DeathTest, which googletest runs ahead of the other
// suites. Each call dies in a child process, so the fixture's handles here survive for TearDown.
TEST_F(CallerDataDeathTest, ANullInterfaceStopsTheProcess) {
  EXPECT_DEATH(qx_dlhandle_iterate(nullptr, nullptr), "assertion failed: iface");
  EXPECT_DEATH(qx_dlhandle_fetch(nullptr, "ca"), "assertion failed: iface");
  EXPECT_DEATH(qx_dlhandle_map(nullptr, record, nullptr), "assertion failed: iface");
}
