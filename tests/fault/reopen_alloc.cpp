// A second open of a module already open by the same path, and its close,
// allocate nothing: they succeed with every allocation refused.
#include <gtest/gtest.h>

#include "foundation/alloc_seam.hpp"
#include "vemi.h"
#include "vemi_test.hpp"

namespace seam = vemi::seam;

TEST(ReopenAlloc, ASecondOpenByTheSamePathNeedsNoMemory) {
  ASSERT_EQ(qx_dlinit(), 0);
  const std::string path = vemi_test::fixture("fixture_a");
  qx_dlhandle *first = qx_dlopen(path.c_str());
  ASSERT_NE(first, nullptr);

  seam::fail_nth(1, true);
  qx_dlhandle *again = qx_dlopen(path.c_str());
  EXPECT_EQ(qx_dlclose(again), 0);
  EXPECT_EQ(seam::count(), 0u);
  seam::reset();
  EXPECT_EQ(again, first);
  EXPECT_EQ(qx_dlgetinfo(first)->ref_count, 1);
  EXPECT_EQ(qx_dlerror(), nullptr);
  EXPECT_EQ(qx_dlclose(first), 0);
  EXPECT_EQ(qx_dlexit(), 0);
}
