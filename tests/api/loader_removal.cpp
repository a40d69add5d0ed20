// Taking a loader out of the registry: refused while open modules use it,
// through its exit operation otherwise.
#include <gtest/gtest.h>

#include <cstdlib>

#include "recording_loader.hpp"
#include "vemi.h"
#include "vemi_test.hpp"

using vemi_test::RecordingLoader;
using vemi_test::take_error;

// These tests take loaders out by name and tell three results apart: the record comes back and its
// name is gone, the removal is refused with an error, or it is refused with no error of its own.
// RecordingLoader stands in as a loader whose exit calls are counted and whose exit result can be
// set, so a test sees whether a removal got as far as the exit operation. A removed record is the
// caller's to free.
TEST(LoaderRemoval, AfterStartUpOnlyTheUnusedBuiltInLoaderCanGo) {
  ASSERT_EQ(qx_dlinit(), 0);
  const qx_dlvtable *preopen = qx_dlloader_find("qx_preopen");

  // The handle of "dlopen.a" uses the preloaded-symbol loader.
  EXPECT_EQ(qx_dlloader_remove("qx_preopen"), nullptr);
  EXPECT_EQ(take_error(), "loader removal failed");
  EXPECT_EQ(qx_dlloader_find("qx_preopen"), preopen);

  qx_dlvtable *dlopen = qx_dlloader_remove("qx_dlopen");
  ASSERT_NE(dlopen, nullptr) << take_error();
  EXPECT_STREQ(dlopen->name, "qx_dlopen");
  EXPECT_EQ(qx_dlerror(), nullptr);
  EXPECT_EQ(qx_dlloader_find("qx_dlopen"), nullptr);
  // Removal handed the record over, so the last qx_dlexit below no longer finds it in the
  // registry.
  std::free(dlopen);

  EXPECT_EQ(qx_dlexit(), 0);
  EXPECT_EQ(qx_dlloader_next(nullptr), nullptr);
}

TEST(LoaderRemoval, AnUnknownNameIsAnInvalidLoader) {
  ASSERT_EQ(qx_dlinit(), 0);
  EXPECT_EQ(qx_dlloader_remove("nobody"), nullptr);
  EXPECT_EQ(take_error(), "invalid loader");
  // One letter short of "qx_dlopen": a comparison by prefix would take out that loader.
  EXPECT_EQ(qx_dlloader_remove("qx_dlope"), nullptr) << "names match exactly";
  EXPECT_EQ(take_error(), "invalid loader");
  EXPECT_EQ(qx_dlexit(), 0);
}

TEST(LoaderRemoval, OfTwoRecordsWithOneNameOnlyTheFrontOneGoes) {
  RecordingLoader front, back;
  // Both are appended, so the record added first lies nearer the front and is the first match for
  // the name.
  qx_dlvtable *first = front.add("twin", QX_DLLOADER_APPEND);
  qx_dlvtable *second = back.add("twin", QX_DLLOADER_APPEND);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);

  EXPECT_EQ(qx_dlloader_remove("twin"), first);
  EXPECT_EQ(front.exit_calls, 1);
  EXPECT_EQ(back.exit_calls, 0);
  EXPECT_EQ(qx_dlloader_find("twin"), second);

  EXPECT_EQ(qx_dlloader_remove("twin"), second);
  EXPECT_EQ(back.exit_calls, 1);
  EXPECT_EQ(qx_dlloader_find("twin"), nullptr);
  EXPECT_EQ(qx_dlerror(), nullptr);
  std::free(first);
  std::free(second);
}

TEST(LoaderRemoval, ALoaderUsedByAResidentModuleIsRefusedWithoutAnError) {
  ASSERT_EQ(qx_dlinit(), 0);
  RecordingLoader loader;
  qx_dlvtable *record = loader.add();
  qx_dlhandle *resident = qx_dlopen(loader.path("R").c_str());
  ASSERT_NE(resident, nullptr) << take_error();
  ASSERT_EQ(qx_dlmakeresident(resident), 0);

  EXPECT_EQ(qx_dlloader_remove("recorder"), nullptr);
  // Null alone has to tell the caller of this refusal, unlike the one for "dlopen.a", which sets a
  // message.
  EXPECT_EQ(qx_dlerror(), nullptr) << "no error was pending, and none is set";

  const char *pending = "something pending";
  qx__set_last_error(pending);
  EXPECT_EQ(qx_dlloader_remove("recorder"), nullptr);
  // Compares pointers, not text: the pending message must be the very same string.
  EXPECT_EQ(qx__get_last_error(), pending);

  // One resident user among others is enough.
  ASSERT_NE(qx_dlopen(loader.path("N").c_str()), nullptr);
  EXPECT_EQ(qx_dlloader_remove("recorder"), nullptr);
  EXPECT_EQ(qx__get_last_error(), pending);

  EXPECT_EQ(qx_dlloader_find("recorder"), record);
  EXPECT_EQ(loader.exit_calls, 0);
}

TEST(LoaderRemoval, AFailingExitKeepsTheLoaderAndIsTriedAgain) {
  RecordingLoader loader;
  qx_dlvtable *record = loader.add();
  loader.exit_result = 1;

  EXPECT_EQ(qx_dlloader_remove("recorder"), nullptr);
  // The pending error is the one from the loader's exit, not a general removal message.
  EXPECT_EQ(qx__get_last_error(), loader.exit_error);
  EXPECT_EQ(loader.exit_calls, 1);
  EXPECT_EQ(qx_dlloader_find("recorder"), record);

  EXPECT_EQ(qx_dlloader_remove("recorder"), nullptr);
  // A failed attempt is not remembered: the next removal calls exit again.
  EXPECT_EQ(loader.exit_calls, 2);

  loader.exit_result = 0;
  qx_dlerror();
  EXPECT_EQ(qx_dlloader_remove("recorder"), record);
  EXPECT_EQ(loader.exit_calls, 3);
  EXPECT_EQ(qx_dlloader_find("recorder"), nullptr);
  std::free(record);
}
