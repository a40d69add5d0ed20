// Handles: the trial through the loaders, closing, residency, dependencies.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>

#include "foundation/alloc_seam.hpp"
#include "handle_list.hpp"
#include "state.hpp"
#include "trial_helpers.hpp"
#include "vemi.h"

using trial::FakeLoader;
using vemi::state;
using vemi_test::open_count;

namespace {

// EXPECT_EQ on two const char pointers compares addresses, so the checks against these helpers
// demand the very string qx__error_string returns, not an equal copy.
const char *invalid_handle() { return qx__error_string(QX_ERROR_INVALID_HANDLE); }
const char *resident_error() { return qx__error_string(QX_ERROR_CLOSE_RESIDENT_MODULE); }

} // namespace

// The second open returns the first handle and raises its count to 2. The first close then only
// takes it back to 1, and it is the second that reaches the loader and unlinks the handle.
TEST(Trial, SameFileNameSharesOneHandle) {
  FakeLoader loader("fake");
  ASSERT_EQ(qx_dlloader_add(&loader.vt), 0);
  qx_dlhandle *first = trial::open("mod.dll");
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->info.ref_count, 1);

  // The duplicate test looks at nothing but the file name: not the loader,
  // not the advice. The caller's fresh record is left as it was.
  FakeLoader other("other");
  qx_dladvise *advise = nullptr;
  ASSERT_EQ(qx_dladvise_init(&advise), 0);
  qx_dladvise_resident(&advise);
  bool untouched = false;
  std::string same = "mod.dll"; // equal text, other storage
  qx_dlhandle *second = trial::open(same.c_str(), advise, &other.vt, false, &untouched);
  qx_dladvise_destroy(&advise);
  EXPECT_EQ(second, first);
  EXPECT_TRUE(untouched);
  EXPECT_EQ(first->info.ref_count, 2);
  // The second open asked for residency, but an open that finds the name already there leaves the
  // flags alone. Were the flag set here, the two closes below would be refused.
  EXPECT_EQ(first->info.is_resident, 0u);
  EXPECT_EQ(loader.opens, 1);
  EXPECT_EQ(other.opens, 0);
  EXPECT_EQ(open_count(), 1);

  EXPECT_EQ(qx_dlclose(first), 0);
  EXPECT_EQ(loader.closes, 0);
  EXPECT_TRUE(trial::on_list(first));
  EXPECT_EQ(first->info.ref_count, 1);
  EXPECT_EQ(qx_dlclose(first), 0);
  EXPECT_EQ(loader.closes, 1);
  EXPECT_EQ(state.open_handles, nullptr);
  EXPECT_EQ(qx_dlerror(), nullptr);
}

TEST(Trial, TwoOpensOfTheProgramShareOneHandle) {
  FakeLoader loader("fake");
  ASSERT_EQ(qx_dlloader_add(&loader.vt), 0);
  // A named handle is on the list first, so the search for the null name has to get past an entry
  // that does have a name.
  qx_dlhandle *named = trial::open("other.dll");
  qx_dlhandle *self = trial::open(nullptr);
  ASSERT_NE(self, nullptr);
  EXPECT_NE(self, named);
  EXPECT_EQ(self->info.filename, nullptr);
  EXPECT_EQ(qx_dlgetinfo(self)->filename, nullptr);
  EXPECT_EQ(trial::open(nullptr), self);
  EXPECT_EQ(self->info.ref_count, 2);
  // Three opens, two loader calls: one for other.dll and one for the program. The repeated null
  // open is answered from the list.
  EXPECT_EQ(loader.opens, 2);
  EXPECT_EQ(loader.filenames[1], "(null)");
}

// A loader that fails before another succeeds must leave no trace: the error pending before the
// open is put back, compared by address, whether it was null, a caller's string or one of the
// library's own messages.
TEST(Trial, FirstLoaderFailsSecondSucceedsRestoresPendingError) {
  static const char earlier[] = "earlier failure";
  const char *const pending_before[] = {nullptr, earlier,
                                        qx__error_string(QX_ERROR_FILE_NOT_FOUND)};
  for (const char *before : pending_before) {
    SCOPED_TRACE(before != nullptr ? before : "(nothing pending)");
    FakeLoader first("first");
    first.succeed = false;
    first.failure = "first loader says no";
    FakeLoader second("second");
    ASSERT_EQ(qx_dlloader_add(&first.vt), 0);
    ASSERT_EQ(qx_dlloader_add(&second.vt), 0);
    qx_dladvise *advise = nullptr;
    ASSERT_EQ(qx_dladvise_init(&advise), 0);

    qx__set_last_error(before);
    qx_dlhandle *h = trial::open("mod.dll", advise);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(qx__get_last_error(), before);
    EXPECT_EQ(h->vtable, &second.vt);
    EXPECT_EQ(h->module, &second.module);
    EXPECT_STREQ(h->info.filename, "mod.dll");
    EXPECT_EQ(first.opens, 1);
    EXPECT_EQ(second.opens, 1);
    // The loader is handed the caller's own advice object, not a copy.
    EXPECT_EQ(first.advice[0], advise);
    EXPECT_EQ(second.filenames[0], "mod.dll");
    qx_dlerror();
    EXPECT_EQ(qx_dlclose(h), 0);
    EXPECT_EQ(second.closes, 1);
    EXPECT_EQ(first.closes, 0);
    qx_dladvise_destroy(&advise);
    // The registry refers to vtables inside first and second, which end with this round, so it is
    // emptied before they go. The next round then also starts with its own two loaders alone.
    trial::clear_registry();
  }
}

TEST(Trial, EveryLoaderFailingLeavesLastLoadersMessage) {
  FakeLoader first("first");
  first.succeed = false;
  first.failure = "first loader says no";
  FakeLoader second("second");
  second.succeed = false;
  second.failure = "second loader says no";
  ASSERT_EQ(qx_dlloader_add(&first.vt), 0);
  ASSERT_EQ(qx_dlloader_add(&second.vt), 0);

  qx__set_last_error("earlier failure");
  // The record is made by hand rather than through trial::open, so that it can still be looked at
  // after the failure.
  auto *record = static_cast<qx_dlhandle *>(qx__zalloc(sizeof(qx_dlhandle)));
  qx_dlhandle *h = record;
  EXPECT_EQ(vemi::tryall_dlopen(&h, "mod.dll", nullptr, nullptr), 1);
  // tryall_dlopen takes the address of h and could point it at another handle, as it does for a
  // duplicate name. On failure it must still be the caller's record, with the file name, module
  // and vtable null again.
  EXPECT_EQ(h, record);
  EXPECT_EQ(record->info.filename, nullptr);
  EXPECT_EQ(record->module, nullptr);
  EXPECT_EQ(record->vtable, nullptr);
  // Each failure replaces the pending message, so the second loader's is left, not the first one's
  // and not the earlier error.
  EXPECT_EQ(qx__get_last_error(), second.failure);
  EXPECT_EQ(first.opens, 1);
  EXPECT_EQ(second.opens, 1);
  EXPECT_EQ(state.open_handles, nullptr);
  // A failed trial does not link the record or take ownership of it, so the caller frees it.
  vemi::rt_free(record);
}

// With no loader registered the trial still returns 1, but nothing has reported a reason, so the
// caller finds the old error unchanged.
TEST(Trial, EmptyRegistryFailsWithoutTouchingTheError) {
  static const char earlier[] = "earlier failure";
  qx__set_last_error(earlier);
  auto *record = static_cast<qx_dlhandle *>(qx__zalloc(sizeof(qx_dlhandle)));
  qx_dlhandle *h = record;
  EXPECT_EQ(vemi::tryall_dlopen(&h, "mod.dll", nullptr, nullptr), 1);
  EXPECT_EQ(record->info.filename, nullptr);
  EXPECT_EQ(record->module, nullptr);
  EXPECT_EQ(qx__get_last_error(), earlier);
  vemi::rt_free(record);
}

TEST(Trial, GivenLoaderIsTheOnlyOneTried) {
  FakeLoader registered("registered");
  ASSERT_EQ(qx_dlloader_add(&registered.vt), 0);
  FakeLoader given("given");
  given.succeed = false;
  given.failure = "given loader says no";
  EXPECT_EQ(trial::open("mod.dll", nullptr, &given.vt), nullptr);
  EXPECT_EQ(qx__get_last_error(), given.failure);
  // The failed open left no handle under this name, so the next one calls the loader again instead
  // of finding a duplicate. That makes given.opens 2 at the end.
  given.succeed = true;
  qx_dlhandle *h = trial::open("mod.dll", nullptr, &given.vt);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->vtable, &given.vt);
  EXPECT_EQ(registered.opens, 0);
  EXPECT_EQ(given.opens, 2);
}

TEST(Trial, OutOfMemoryForTheFileNameCallsNoLoader) {
  state.alloc_die_hook = qx__alloc_die_callback;
  FakeLoader loader("fake");
  ASSERT_EQ(qx_dlloader_add(&loader.vt), 0);
  auto *record = static_cast<qx_dlhandle *>(qx__zalloc(sizeof(qx_dlhandle)));
  qx_dlhandle *h = record;
  // Armed only after the record is allocated, so the first allocation counted is the copy of the
  // file name inside tryall_dlopen. That copy is made before any loader is called, hence opens
  // stays 0.
  vemi::seam::fail_nth(1);
  EXPECT_EQ(vemi::tryall_dlopen(&h, "mod.dll", nullptr, nullptr), 1);
  vemi::seam::reset();
  EXPECT_EQ(loader.opens, 0);
  EXPECT_EQ(record->info.filename, nullptr);
  EXPECT_EQ(qx_dlerror(), qx__error_string(QX_ERROR_NO_MEMORY));
  vemi::rt_free(record);
}

TEST(Trial, AdviceFlagsReachTheHandleInfo) {
  struct Case {
    const char *what;
    int (*set)(qx_dladvise **); // null: no advice at all
    bool marked_resident;
    unsigned resident, global, local;
  };
  // Residency can come from the advice or from the open's own argument, and either is enough:
  // "global, marked resident" expects 1, 1, 0, with the global flag from the advice and the
  // resident one from the argument. The "ext only" row shows that this advice sets none of the
  // three flags.
  const Case cases[] = {
      {"no advice", nullptr, false, 0, 0, 0},
      {"no advice, marked resident", nullptr, true, 1, 0, 0},
      {"clear advice", [](qx_dladvise **) { return 0; }, false, 0, 0, 0},
      {"global", qx_dladvise_global, false, 0, 1, 0},
      {"local", qx_dladvise_local, false, 0, 0, 1},
      {"resident", qx_dladvise_resident, false, 1, 0, 0},
      {"global, marked resident", qx_dladvise_global, true, 1, 1, 0},
      {"ext only", qx_dladvise_ext, false, 0, 0, 0},
  };
  FakeLoader loader("fake");
  ASSERT_EQ(qx_dlloader_add(&loader.vt), 0);
  int n = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    qx_dladvise *advise = nullptr;
    // A null setter leaves advise null, so the open gets no advice object. The "clear advice" row
    // differs: its lambda sets nothing, but an initialised object is still passed.
    if (c.set != nullptr) {
      ASSERT_EQ(qx_dladvise_init(&advise), 0);
      c.set(&advise);
    }
    // Each case needs a name of its own, mod0.dll, mod1.dll and so on. A repeated name would
    // return the earlier handle with its old flags and a count above 1.
    std::string file = "mod" + std::to_string(n++) + ".dll";
    qx_dlhandle *h = trial::open(file.c_str(), advise, nullptr, c.marked_resident);
    ASSERT_NE(h, nullptr);
    const qx_dlinfo *info = qx_dlgetinfo(h);
    // qx_dlgetinfo returns a pointer into the handle itself, so the info is valid only as long as
    // the handle is.
    ASSERT_EQ(info, &h->info);
    EXPECT_EQ(info->is_resident, c.resident);
    EXPECT_EQ(info->is_symglobal, c.global);
    EXPECT_EQ(info->is_symlocal, c.local);
    EXPECT_EQ(qx_dlisresident(h), static_cast<int>(c.resident));
    EXPECT_STREQ(info->filename, file.c_str());
    EXPECT_EQ(info->ref_count, 1);
    qx_dladvise_destroy(&advise);
  }
  EXPECT_EQ(qx_dlerror(), nullptr);
}

TEST(Close, ResidentHandleRefusesEveryCloseWhileItsCountFalls) {
  FakeLoader loader("fake");
  ASSERT_EQ(qx_dlloader_add(&loader.vt), 0);
  qx_dlhandle *h = trial::open("mod.dll", nullptr, nullptr, /*resident=*/true);
  ASSERT_NE(h, nullptr);
  // The handle opens with a count of 1, and a refused close still takes one off, giving 0, -1 and
  // -2. Residency alone keeps it on the list, whatever the count says.
  for (int expected_count : {0, -1, -2}) {
    EXPECT_EQ(qx_dlclose(h), 1);
    EXPECT_EQ(qx_dlerror(), resident_error());
    EXPECT_EQ(h->info.ref_count, expected_count);
    EXPECT_TRUE(trial::on_list(h));
  }
  EXPECT_EQ(loader.closes, 0);
  EXPECT_EQ(qx_dlisresident(h), 1);
}

TEST(Close, MadeResidentAfterOpenIsNoLongerClosed) {
  FakeLoader loader("fake");
  ASSERT_EQ(qx_dlloader_add(&loader.vt), 0);
  qx_dlhandle *h = trial::open("mod.dll");
  ASSERT_NE(h, nullptr);
  static const char earlier[] = "earlier failure";
  qx__set_last_error(earlier);
  EXPECT_EQ(qx_dlisresident(h), 0);
  EXPECT_EQ(qx_dlmakeresident(h), 0);
  // Making a handle resident twice is no error, and neither these calls nor the query disturbs the
  // message already pending.
  EXPECT_EQ(qx_dlmakeresident(h), 0);
  EXPECT_EQ(qx_dlisresident(h), 1);
  EXPECT_EQ(qx_dlgetinfo(h)->is_resident, 1u);
  EXPECT_EQ(qx__get_last_error(), earlier);
  EXPECT_EQ(qx_dlclose(h), 1);
  EXPECT_EQ(qx_dlerror(), resident_error());
  EXPECT_EQ(loader.closes, 0);
  EXPECT_TRUE(trial::on_list(h));
}

TEST(Close, ClosesNonResidentDependenciesAndLeavesResidentOnes) {
  FakeLoader parent_loader("parent");
  FakeLoader dep_loader("dep");
  FakeLoader resident_loader("resident");
  FakeLoader shared_loader("shared");
  // Each handle has its own loader, so the close counters tell which module was really closed.
  qx_dlhandle *resident = trial::open("resident.dll", nullptr, &resident_loader.vt, true);
  qx_dlhandle *dep = trial::open("dep.dll", nullptr, &dep_loader.vt);
  qx_dlhandle *shared = trial::open("shared.dll", nullptr, &shared_loader.vt);
  // No loader is passed because none is needed: the name is already open, and this only raises the
  // count to 2.
  ASSERT_EQ(trial::open("shared.dll"), shared); // someone else holds it too
  qx_dlhandle *parent = trial::open("parent.dll", nullptr, &parent_loader.vt);
  ASSERT_TRUE(resident && dep && shared && parent);
  trial::depend(parent, {resident, dep, shared});

  // Closing the parent closes each non-resident dependency once: dep goes from 1 to 0 and is gone,
  // shared from 2 to 1 and stays. The resident one is skipped rather than refused, so its count is
  // still 1 and no error is left pending.
  EXPECT_EQ(qx_dlclose(parent), 0);
  EXPECT_EQ(qx_dlerror(), nullptr);
  EXPECT_EQ(parent_loader.closes, 1);
  EXPECT_EQ(dep_loader.closes, 1);
  EXPECT_EQ(resident_loader.closes, 0);
  EXPECT_EQ(shared_loader.closes, 0);
  EXPECT_FALSE(trial::on_list(parent));
  EXPECT_FALSE(trial::on_list(dep));
  EXPECT_TRUE(trial::on_list(resident));
  EXPECT_EQ(resident->info.ref_count, 1);
  EXPECT_TRUE(trial::on_list(shared));
  EXPECT_EQ(shared->info.ref_count, 1);
  EXPECT_EQ(open_count(), 2);
}

// A dependency is closed like any other handle, dependencies included, so one close of top reaches
// middle and then leaf, three loader closes in all.
TEST(Close, DependencyChainsCloseTransitively) {
  FakeLoader loader("fake");
  ASSERT_EQ(qx_dlloader_add(&loader.vt), 0);
  qx_dlhandle *leaf = trial::open("leaf.dll");
  qx_dlhandle *middle = trial::open("middle.dll");
  qx_dlhandle *top = trial::open("top.dll");
  trial::depend(middle, {leaf});
  trial::depend(top, {middle});
  EXPECT_EQ(qx_dlclose(top), 0);
  EXPECT_EQ(loader.closes, 3);
  EXPECT_EQ(state.open_handles, nullptr);
}

TEST(Close, LoaderCloseResultIsCountedAndHandleIsGoneAllTheSame) {
  FakeLoader loader("fake");
  loader.close_result = 2;
  loader.close_failure = "fake close failed";
  qx_dlhandle *lone = trial::open("lone.dll", nullptr, &loader.vt);
  qx_dlhandle *other = trial::open("other.dll", nullptr, &loader.vt);
  ASSERT_TRUE(lone && other);
  // The loader's result comes back as the number of errors. It does not stop the close: the handle
  // is unlinked all the same and must not be used again.
  EXPECT_EQ(qx_dlclose(lone), 2);
  EXPECT_EQ(qx_dlerror(), loader.close_failure);
  EXPECT_FALSE(trial::on_list(lone));
  EXPECT_EQ(state.open_handles, other);
  EXPECT_EQ(other->next, nullptr);

  // The failing dependency close adds its count to the parent's.
  FakeLoader dep_loader("dep");
  dep_loader.close_result = 1;
  dep_loader.close_failure = "dep close failed";
  qx_dlhandle *dep = trial::open("dep.dll", nullptr, &dep_loader.vt);
  trial::depend(other, {dep});
  // 2 from this handle's own loader plus 1 from the dependency's.
  EXPECT_EQ(qx_dlclose(other), 3);
  // The dependency's message is the one left, so it was reported after that of the handle's own
  // loader.
  EXPECT_EQ(qx_dlerror(), dep_loader.close_failure);
  EXPECT_EQ(state.open_handles, nullptr);
}

// New handles go to the head, so the list runs c, b, a. Taking out b must join c to a, and taking
// out a must leave c as the end. A close that succeeds keeps the pending error.
TEST(Close, UnlinksFromTheMiddleOfTheList) {
  FakeLoader loader("fake");
  ASSERT_EQ(qx_dlloader_add(&loader.vt), 0);
  qx_dlhandle *oldest = trial::open("a.dll");
  qx_dlhandle *middle = trial::open("b.dll");
  qx_dlhandle *newest = trial::open("c.dll");
  static const char earlier[] = "earlier failure";
  qx__set_last_error(earlier);
  EXPECT_EQ(qx_dlclose(middle), 0);
  EXPECT_EQ(qx__get_last_error(), earlier);
  EXPECT_EQ(state.open_handles, newest);
  EXPECT_EQ(newest->next, oldest);
  EXPECT_EQ(oldest->next, nullptr);
  EXPECT_EQ(qx_dlclose(oldest), 0);
  EXPECT_EQ(newest->next, nullptr);
}

TEST(Close, RefusesHandlesThatAreNotOnTheList) {
  EXPECT_EQ(qx_dlclose(nullptr), 1); // empty list
  EXPECT_EQ(qx_dlerror(), invalid_handle());

  FakeLoader loader("fake");
  ASSERT_EQ(qx_dlloader_add(&loader.vt), 0);
  qx_dlhandle *real = trial::open("mod.dll");
  ASSERT_NE(real, nullptr);

  // Never returned by an open: a page that faults on any access.
  long page = sysconf(_SC_PAGESIZE);
  void *guard =
      mmap(nullptr, static_cast<std::size_t>(page), PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  // mmap reports failure with MAP_FAILED, which is not null.
  ASSERT_NE(guard, MAP_FAILED);
  // Already gone: an object that is not on the list, whose bytes must stay as they are.
  qx_dlhandle stale;
  // A fixed nonzero pattern, so that a write to a field, such as a lowered count, shows up in the
  // memcmp below.
  std::memset(&stale, 0xA5, sizeof stale);
  unsigned char before[sizeof stale];
  std::memcpy(before, &stale, sizeof stale);

  // A close must look for the address on the list before reading through it. The guard page would
  // crash the test on a read, and the stale object would show a write.
  qx_dlhandle *const bad[] = {nullptr, static_cast<qx_dlhandle *>(guard), &stale};
  for (qx_dlhandle *h : bad) {
    EXPECT_EQ(qx_dlclose(h), 1);
    EXPECT_EQ(qx_dlerror(), invalid_handle());
  }
  EXPECT_EQ(std::memcmp(before, &stale, sizeof stale), 0);
  EXPECT_EQ(state.open_handles, real);
  EXPECT_EQ(real->next, nullptr);
  EXPECT_EQ(real->info.ref_count, 1);
  EXPECT_EQ(loader.closes, 0);
  munmap(guard, static_cast<std::size_t>(page));
}

// The failure value depends on the function: -1 where 0 and 1 are both answers, null where a
// pointer is returned, 1 where 0 means success.
TEST(Handles, NullHandleIsAnInvalidModuleHandle) {
  EXPECT_EQ(qx_dlisresident(nullptr), -1);
  EXPECT_EQ(qx_dlerror(), invalid_handle());
  EXPECT_EQ(qx_dlgetinfo(nullptr), nullptr);
  EXPECT_EQ(qx_dlerror(), invalid_handle());
  EXPECT_EQ(qx_dlmakeresident(nullptr), 1);
  EXPECT_EQ(qx_dlerror(), invalid_handle());
  // The other checks take both sides from the library and would pass with any wording; this one
  // fixes the text itself.
  EXPECT_STREQ(invalid_handle(), "invalid module handle");
}
