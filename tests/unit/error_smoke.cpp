/*
 * Checks that qx_dlerror returns null when no failure is pending.
 */
#include <gtest/gtest.h>

#include "vemi.h"

TEST(ErrorSmoke, NothingPendingAtLoad) { EXPECT_EQ(qx_dlerror(), nullptr); }
