// The seam's byte counters, and a preloaded table whose index cannot be
// allocated: the table is walked instead and answers the same.
#include <gtest/gtest.h>

#include <malloc.h>

#include <string>
#include <vector>

#include "foundation/alloc_seam.hpp"
#include "loaders/preopen_loader.hpp"
#include "state.hpp"
#include "vemi.h"

namespace seam = vemi::seam;

TEST(SeamCounters, BytesCountWhatWasRequestedAndHeldWhatIsStillAllocated) {
  seam::reset();
  seam::hold_count(true);
  void *a = vemi::rt_malloc(10);
  void *b = vemi::rt_calloc(3, 8);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(seam::bytes(), 34u);
  const long both = static_cast<long>(malloc_usable_size(a) + malloc_usable_size(b));
  EXPECT_EQ(seam::held(), both);

  void *grown = vemi::rt_realloc(a, 100);
  ASSERT_NE(grown, nullptr);
  EXPECT_EQ(seam::bytes(), 134u);
  EXPECT_EQ(seam::held(), static_cast<long>(malloc_usable_size(grown) + malloc_usable_size(b)));
  vemi::rt_free(grown);
  vemi::rt_free(b);
  EXPECT_EQ(seam::held(), 0);

  // A refused allocation requests nothing; a reset starts the bytes at 0.
  seam::fail_nth(1);
  EXPECT_EQ(vemi::rt_malloc(50), nullptr);
  EXPECT_EQ(seam::bytes(), 0u);
  seam::hold_count(false);
  seam::reset();
}

TEST(SeamCounters, AnIndexWithoutMemoryLeavesTheTableWalked) {
  ASSERT_EQ(qx_dlinit(), 0);
  static int targets[100];
  std::vector<std::string> names;
  std::vector<qx_dlsymlist> table = {{"big", nullptr}, {"m.a", nullptr}};
  for (int i = 0; i < 100; ++i)
    names.push_back("m_QXX_s" + std::to_string(i));
  for (int i = 0; i < 100; ++i)
    table.push_back({names[static_cast<std::size_t>(i)].c_str(), &targets[i]});
  table.push_back({nullptr, nullptr});

  seam::fail_nth(2); // the node is the first allocation, the index the second
  ASSERT_EQ(qx_dlpreload(table.data()), 0);
  EXPECT_EQ(seam::failures(), 1u);
  seam::reset();
  ASSERT_EQ(vemi::state.preloaded_tables->symlist, table.data());
  EXPECT_EQ(vemi::state.preloaded_tables->index, nullptr);
  EXPECT_EQ(qx_dlerror(), nullptr); // no out-of-memory report for an index

  qx_dlhandle *h = qx_dlopen("m");
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(qx_dlsym(h, "s99"), &targets[99]);
  EXPECT_EQ(qx_dlclose(h), 0);
  EXPECT_EQ(qx_dlexit(), 0);
}
