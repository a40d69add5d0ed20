// The memory helpers and the out-of-memory hook, with allocations made to fail
// through the seam.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "foundation/alloc_seam.hpp"
#include "state.hpp"
#include "vemi.h"

namespace {

namespace seam = vemi::seam;

// One failing call of each helper; each must end in the out-of-memory hook.
struct Helper {
  const char *name;
  void *(*call)();
};

char source[] = "abc";

const Helper helpers[] = {
    {"malloc", [] { return qx__malloc(16); }},
    {"zalloc", [] { return qx__zalloc(16); }},
    {"realloc", [] { return qx__realloc(nullptr, 16); }},
    {"memdup", [] { return qx__memdup(source, sizeof source); }},
    {"strdup", [] { return static_cast<void *>(qx__strdup(source)); }},
};

int hook_calls = 0;
void counting_hook() { ++hook_calls; }

class MemoryTest : public ::testing::Test {
protected:
  void SetUp() override {
    seam::reset();
    hook_calls = 0;
  }
  void TearDown() override { seam::reset(); }
};

using MemoryDeathTest = MemoryTest;

TEST_F(MemoryDeathTest, BeforeInitialisationAFailureEndsTheProcess) {
  ASSERT_EQ(vemi::state.alloc_die_hook, nullptr); // the default handler
  for (const Helper &h : helpers) {
    SCOPED_TRACE(h.name);
    EXPECT_EXIT(
        {
          seam::fail_nth(1);
          h.call();
        },
        ::testing::ExitedWithCode(1), "^Out of memory\\.\n$");
  }
}

TEST_F(MemoryTest, WithTheCallbackInstalledAFailureReturnsNullWithNotEnoughMemory) {
  vemi::state.alloc_die_hook = qx__alloc_die_callback;
  for (const Helper &h : helpers) {
    SCOPED_TRACE(h.name);
    seam::fail_nth(1);
    EXPECT_EQ(h.call(), nullptr);
    EXPECT_EQ(seam::failures(), 1u);
    EXPECT_EQ(qx_dlerror(), qx__error_string(QX_ERROR_NO_MEMORY));
  }
}

TEST_F(MemoryTest, EveryFailureRunsTheHookExactlyOnce) {
  vemi::state.alloc_die_hook = counting_hook;
  for (const Helper &h : helpers) {
    SCOPED_TRACE(h.name);
    hook_calls = 0;
    seam::fail_nth(1);
    EXPECT_EQ(h.call(), nullptr);
    EXPECT_EQ(hook_calls, 1);
    // The hook alone decides what the last error says.
    EXPECT_EQ(qx__get_last_error(), nullptr);
  }
}

TEST_F(MemoryTest, SuccessRunsNoHook) {
  vemi::state.alloc_die_hook = counting_hook;
  for (const Helper &h : helpers) {
    SCOPED_TRACE(h.name);
    void *block = h.call();
    EXPECT_NE(block, nullptr);
    std::free(block);
  }
  EXPECT_EQ(hook_calls, 0);
}

TEST_F(MemoryTest, FailedReallocLeavesTheOldBlockIntact) {
  vemi::state.alloc_die_hook = counting_hook;
  auto *block = static_cast<char *>(qx__malloc(8));
  ASSERT_NE(block, nullptr);
  std::memcpy(block, "1234567", 8);
  seam::fail_nth(1);
  EXPECT_EQ(qx__realloc(block, 4096), nullptr);
  EXPECT_EQ(hook_calls, 1);
  EXPECT_STREQ(block, "1234567");
  // Still the caller's, and still resizable.
  seam::reset();
  block = static_cast<char *>(qx__realloc(block, 4096));
  ASSERT_NE(block, nullptr);
  EXPECT_STREQ(block, "1234567");
  std::free(block);
}

TEST_F(MemoryTest, ZallocZeroFills) {
  // Fresh blocks from malloc are not zero under the sanitizers, so a zalloc
  // that forgot to clear would show here.
  constexpr std::size_t n = 512;
  auto *block = static_cast<unsigned char *>(qx__zalloc(n));
  ASSERT_NE(block, nullptr);
  for (std::size_t i = 0; i < n; ++i)
    ASSERT_EQ(block[i], 0u) << "byte " << i;
  std::free(block);
}

TEST_F(MemoryTest, MemdupAndStrdupCopyIntoANewBlock) {
  const unsigned char bytes[5] = {1, 0, 2, 0, 3};
  auto *copy = static_cast<unsigned char *>(qx__memdup(bytes, sizeof bytes));
  ASSERT_NE(copy, nullptr);
  EXPECT_NE(copy, bytes);
  EXPECT_EQ(std::memcmp(copy, bytes, sizeof bytes), 0);
  std::free(copy);

  char *text = qx__strdup(source);
  ASSERT_NE(text, nullptr);
  EXPECT_NE(text, source);
  EXPECT_EQ(std::memcmp(text, "abc", 4), 0); // the letters and the NUL
  std::free(text);

  char *empty = qx__strdup("");
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(empty[0], '\0');
  std::free(empty);
}

TEST_F(MemoryTest, MemdupOfZeroBytesReturnsTheRuntimesBlock) {
  vemi::state.alloc_die_hook = counting_hook;
  // The runtime gives a (non-null) block for zero bytes; nothing is copied.
  void *block = qx__memdup(source, 0);
  ASSERT_NE(block, nullptr);
  EXPECT_NE(block, static_cast<void *>(source));
  EXPECT_EQ(seam::count(), 1u);
  EXPECT_EQ(hook_calls, 0);
  std::free(block);
}

TEST_F(MemoryTest, AllocDieSetsNotEnoughMemoryAndAllocatesNothing) {
  for (void (*die)() : {qx__alloc_die, qx__alloc_die_callback}) {
    seam::reset();
    qx__set_last_error(nullptr);
    die();
    EXPECT_EQ(qx__get_last_error(), qx__error_string(QX_ERROR_NO_MEMORY));
    EXPECT_EQ(seam::count(), 0u);
  }
  EXPECT_EQ(qx_dlerror(), qx__error_string(QX_ERROR_NO_MEMORY));
  EXPECT_EQ(qx_dlerror(), nullptr);
}

TEST_F(MemoryTest, AddErrorWithoutMemoryConsumesNoCode) {
  vemi::state.alloc_die_hook = qx__alloc_die_callback;
  static const char first[] = "first", second[] = "second", third[] = "third";
  ASSERT_EQ(qx_dladderror(first), 20);

  seam::fail_nth(1);
  EXPECT_EQ(qx_dladderror(second), -1);
  EXPECT_EQ(qx_dlerror(), qx__error_string(QX_ERROR_NO_MEMORY));

  seam::reset();
  EXPECT_EQ(qx_dladderror(third), 21);
  // The array kept its contents through the failed growth.
  ASSERT_EQ(qx_dlseterror(20), 0);
  EXPECT_EQ(qx_dlerror(), first);
  ASSERT_EQ(qx_dlseterror(21), 0);
  EXPECT_EQ(qx_dlerror(), third);
  EXPECT_EQ(qx_dlseterror(22), 1);
}

TEST_F(MemoryTest, FailedBoxReturnsNullWithoutTheHook) {
  vemi::state.alloc_die_hook = counting_hook;
  int item = 0;
  seam::fail_nth(1);
  EXPECT_EQ(qx__slist_box(&item), nullptr);
  EXPECT_EQ(seam::failures(), 1u);
  EXPECT_EQ(hook_calls, 0);
  EXPECT_EQ(qx__get_last_error(), nullptr);
}

TEST_F(MemoryTest, FailedBoxBeforeInitialisationDoesNotEndTheProcess) {
  // List nodes come from the runtime allocator, so even the default handler
  // never sees their failure.
  ASSERT_EQ(vemi::state.alloc_die_hook, nullptr);
  int item = 0;
  seam::fail_nth(1);
  EXPECT_EQ(qx__slist_box(&item), nullptr);
  EXPECT_EQ(seam::failures(), 1u);
}

} // namespace
