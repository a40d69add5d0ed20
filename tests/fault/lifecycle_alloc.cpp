// Start-up, shutdown, preloading, loader removal and caller data when an
// allocation fails.
#include <gtest/gtest.h>

#include <string>

#include "foundation/alloc_seam.hpp"
#include "modules/handle_record.hpp"
#include "recording_loader.hpp"
#include "state.hpp"
#include "vemi.h"
#include "vemi_test.hpp"

namespace seam = vemi::seam;
using vemi::state;
using vemi_test::take_error;

namespace {

int f_target;
int init_calls = 0;
void count_init() { ++init_calls; }
const qx_dlsymlist table[] = {
    {"t", nullptr},     {"@INIT@", reinterpret_cast<void *>(&count_init)},
    {"t.a", nullptr},   {"t_QXX_f", &f_target},
    {nullptr, nullptr},
};

int loader_count() {
  int n = 0;
  for (qx_dlloader cursor = qx_dlloader_next(nullptr); cursor != nullptr;
       cursor = qx_dlloader_next(cursor))
    ++n;
  return n;
}

} // namespace

TEST(LifecycleAlloc, EveryFailingAllocationOfStartUpEndsInAnErrorAndUnwindsCleanly) {
  for (unsigned long n = 1;; ++n) {
    SCOPED_TRACE("allocation " + std::to_string(n));
    seam::fail_nth(n);
    int result = qx_dlinit();
    bool failed = seam::failures() > 0;
    seam::reset();
    if (!failed) {
      EXPECT_EQ(result, 0);
      EXPECT_EQ(qx_dlexit(), 0);
      EXPECT_GT(n, 1u);
      break;
    }
    if (result == 0) {
      // The open driver went on past a failed attempt (the preloaded check
      // of "dlopen.a") and opened the module on its next path.
      EXPECT_EQ(loader_count(), 2);
      EXPECT_EQ(qx_dlexit(), 0);
      continue;
    }
    EXPECT_NE(qx__get_last_error(), nullptr);
    // A failed start-up still counts once; it is not retried.
    EXPECT_EQ(qx_dlinit(), 0);
    EXPECT_EQ(state.init_count, 2);
    EXPECT_EQ(qx_dlexit(), 0);
    qx_dlexit();
    EXPECT_EQ(state.init_count, 0);
    EXPECT_EQ(loader_count(), 0);
    EXPECT_EQ(state.open_handles, nullptr);

    // Nothing is left half-linked: a clean start-up works.
    ASSERT_EQ(qx_dlinit(), 0);
    EXPECT_EQ(loader_count(), 2);
    ASSERT_EQ(qx_dlexit(), 0);
    ASSERT_LT(n, 200u);
  }
}

TEST(LifecycleAlloc, NoMemoryForTheRemovalWalkIsCountedAtShutdown) {
  ASSERT_EQ(qx_dlinit(), 0);
  seam::fail_nth(1);
  EXPECT_EQ(qx_dlexit(), 1);
  seam::reset();
  EXPECT_EQ(take_error(), "not enough memory");
  // The first loader stayed; the second went.
  EXPECT_NE(qx_dlloader_find("qx_dlopen"), nullptr);
  EXPECT_EQ(qx_dlloader_find("qx_preopen"), nullptr);
}

TEST(LifecycleAlloc, LoaderRemovalWithoutMemoryLeavesTheLoader) {
  ASSERT_EQ(qx_dlinit(), 0);
  vemi_test::RecordingLoader loader;
  qx_dlvtable *record = loader.add();
  seam::fail_nth(1);
  EXPECT_EQ(qx_dlloader_remove("recorder"), nullptr);
  seam::reset();
  EXPECT_EQ(take_error(), "not enough memory");
  EXPECT_EQ(loader.exit_calls, 0);
  EXPECT_EQ(qx_dlloader_find("recorder"), record);
  EXPECT_EQ(qx_dlexit(), 0);
}

TEST(LifecycleAlloc, PreloadWithoutMemoryRegistersNothing) {
  ASSERT_EQ(qx_dlinit(), 0);
  symlist_chain *before = state.preloaded_tables;
  init_calls = 0;
  seam::fail_nth(1);
  EXPECT_EQ(qx_dlpreload(table), 1);
  seam::reset();
  EXPECT_EQ(take_error(), "not enough memory");
  EXPECT_EQ(state.preloaded_tables, before);
  EXPECT_EQ(init_calls, 0);
  EXPECT_EQ(qx_dlexit(), 0);
}

TEST(LifecycleAlloc, CallerDataAndInterfacesWithoutMemory) {
  ASSERT_EQ(qx_dlinit(), 0);
  for (unsigned long n : {1ul, 2ul}) { // the record, then the copy of its string
    seam::fail_nth(n);
    EXPECT_EQ(qx_dlinterface_register("key", nullptr), nullptr);
    seam::reset();
    EXPECT_EQ(take_error(), "not enough memory");
  }

  qx_dlinterface_id *k1 = qx_dlinterface_register("k1", nullptr);
  qx_dlinterface_id *k2 = qx_dlinterface_register("k2", nullptr);
  ASSERT_NE(k1, nullptr);
  ASSERT_NE(k2, nullptr);
  qx_dlhandle *handle = state.open_handles;
  int x = 0, y = 0;

  seam::fail_nth(1);
  EXPECT_EQ(qx_dlcaller_set_data(k1, handle, &x), nullptr);
  seam::reset();
  EXPECT_EQ(take_error(), "not enough memory");
  EXPECT_EQ(handle->caller_data, nullptr);

  ASSERT_EQ(qx_dlcaller_set_data(k1, handle, &x), nullptr);
  caller_data_entry *array = handle->caller_data;
  seam::fail_nth(1);
  EXPECT_EQ(qx_dlcaller_set_data(k2, handle, &y), nullptr);
  seam::reset();
  EXPECT_EQ(take_error(), "not enough memory");
  EXPECT_EQ(handle->caller_data, array) << "the array is unchanged";
  EXPECT_EQ(handle->caller_data[1].key, nullptr);
  EXPECT_EQ(qx_dlcaller_get_data(k1, handle), &x);
  EXPECT_EQ(qx_dlcaller_get_data(k2, handle), nullptr);

  qx_dlinterface_free(k1);
  qx_dlinterface_free(k2);
  EXPECT_EQ(qx_dlexit(), 0);
}

// A start-up that failed still counts: opens go on as in a started library,
// with the loaders it did register (never refused as outside the library's
// lifetime). With none, no loader is asked and the failed open keeps the
// start-up's error. After the matching qx_dlexit, a
// new start-up works.
TEST(LifecycleAlloc, OpensAfterAFailedFirstStartUp) {
  const std::string path = vemi_test::fixture("fixture_a");
  int failed_start_ups = 0;
  for (unsigned long n = 1;; ++n) {
    SCOPED_TRACE("allocation " + std::to_string(n));
    seam::fail_nth(n);
    const int result = qx_dlinit();
    const bool failed = seam::failures() > 0;
    seam::reset();
    if (!failed) {
      EXPECT_EQ(qx_dlexit(), 0);
      break;
    }
    ASSERT_LT(n, 200u);
    if (result == 0) {
      EXPECT_EQ(qx_dlexit(), 0);
      continue;
    }
    ++failed_start_ups;
    const std::string start_up_error = qx__get_last_error();
    ASSERT_EQ(state.init_count, 1);

    qx_dlhandle *handle = qx_dlopen(path.c_str());
    const bool host_loader = qx_dlloader_find("qx_dlopen") != nullptr;
    EXPECT_EQ(handle != nullptr, host_loader);
    if (handle == nullptr) {
      const std::string detail = qx_dlerror_detail() != nullptr ? qx_dlerror_detail() : "";
      const std::string message = take_error();
      EXPECT_EQ(detail.rfind(path + ": found", 0), 0u) << detail;
      if (loader_count() == 0) {
        EXPECT_EQ(message, start_up_error);
      } else {
        // The preloaded-symbol loader alone was asked, with or without its tables.
        EXPECT_TRUE(message == "file not found" || message == "no symbols defined") << message;
        EXPECT_NE(detail.find("qx_preopen: " + message), std::string::npos) << detail;
      }
    }
    EXPECT_EQ(qx_dlexit(), 0);
    EXPECT_EQ(state.init_count, 0);

    ASSERT_EQ(qx_dlinit(), 0);
    handle = qx_dlopen(path.c_str());
    EXPECT_NE(handle, nullptr) << take_error();
    EXPECT_EQ(qx_dlclose(handle), 0);
    EXPECT_EQ(qx_dlexit(), 0);
  }
  EXPECT_GT(failed_start_ups, 0);
}
