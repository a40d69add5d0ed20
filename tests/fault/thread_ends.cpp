// Threads that end after failing leave nothing behind: each thread's error
// storage (its block, the detail and the explanation in it) is freed when the
// thread ends, also when an allocation of its work failed on the way.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "foundation/alloc_seam.hpp"
#include "vemi.h"
#include "vemi_test.hpp"

namespace seam = vemi::seam;

namespace {

// A thread's failures of every kind: an open that finds nothing, an open of
// a file that is not a module, lookups the host refuses, a code of its own.
// What it opens it closes, so that only its error storage could stay.
void fail_in_every_way(const std::string &module, const std::string &missing,
                       const std::string &text, int code) {
  qx_dlopen(missing.c_str());
  qx_dlopen(text.c_str());
  if (qx_dlhandle *handle = qx_dlopen(module.c_str())) {
    qx_dlsym(handle, "absent");
    qx_dlsym(handle, "absent");
    qx_dlclose(handle);
  }
  qx_dlseterror(code);
}

TEST(ThreadEnds, ThreadsThatFailedLeaveNothingBehind) {
  ASSERT_EQ(qx_dlinit(), 0);
  vemi_test::TempDir dir;
  const std::string missing = dir / ("missing" + std::string(QX_MODULE_EXT));
  const std::string text = dir.write("text" + std::string(QX_MODULE_EXT), "not a module");
  const std::string module = vemi_test::fixture("fixture_a");
  const int code = qx_dladderror("the thread's own failure");
  ASSERT_GE(code, 0);
  auto run = [&] {
    std::thread thread([&] { fail_in_every_way(module, missing, text, code); });
    thread.join();
  };
  // Whatever the host's loader keeps after its first failures exists before
  // the count.
  run();

  seam::hold_count(true);
  seam::reset();
  run();
  const unsigned long allocations = seam::count();
  EXPECT_GT(allocations, 0u);
  EXPECT_EQ(seam::held(), 0) << "bytes left by a thread that ended";

  // The same with each of its allocations failing in turn.
  for (unsigned long k = 1; k <= allocations; ++k) {
    SCOPED_TRACE(::testing::Message() << "allocation " << k << " of " << allocations);
    seam::fail_nth(k);
    run();
    EXPECT_EQ(seam::failures(), 1u);
    seam::reset();
    EXPECT_EQ(seam::held(), 0) << "bytes left by a thread that ended";
  }
  seam::hold_count(false);
  EXPECT_EQ(qx_dlexit(), 0);
}

} // namespace
