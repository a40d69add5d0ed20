// The open driver keeps the open-handle index in step with the open list,
// so that no open pays for a rebuild of the index.
#include <gtest/gtest.h>

#include "modules/handle_index.hpp"
#include "modules/handle_record.hpp"
#include "state.hpp"
#include "vemi.h"
#include "vemi_test.hpp"

namespace {

using vemi::state;

TEST(OpenDriverIndex, EveryKindOfOpenLinksThroughTheIndex) {
  ASSERT_EQ(qx_dlinit(), 0);
  vemi_test::TempDir dir;
  dir.copy(vemi_test::fixture("fixture_b"), "searched" QX_MODULE_EXT);
  ASSERT_EQ(qx_dlsetsearchpath(dir.path().c_str()), 0);
  const std::string by_path = vemi_test::fixture("fixture_a");
  qx_dlhandle *(*const opens[])(const std::string &) = {
      [](const std::string &p) { return qx_dlopen(p.c_str()); },
      [](const std::string &) { return qx_dlopen(nullptr); },
      [](const std::string &) { return qx_dlopenext("searched"); },
      [](const std::string &) { return qx_dlopen("dlopen.a"); }, // preloaded, already open
  };
  for (auto open : opens) {
    const unsigned count = state.handle_index.count;
    qx_dlhandle *h = open(by_path);
    ASSERT_NE(h, nullptr) << vemi_test::take_error();
    // In step: the next index operation will not rebuild.
    EXPECT_EQ(state.handle_index.head, state.open_handles);
    EXPECT_LE(state.handle_index.count, count + 1);
    EXPECT_TRUE(vemi::is_open_handle(h));
  }
  EXPECT_EQ(qx_dlexit(), 0);
}

} // namespace
