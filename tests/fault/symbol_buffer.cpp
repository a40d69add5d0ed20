// A long symbol name whose buffer cannot be allocated.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/alloc_seam.hpp"
#include "linked_handle.hpp"
#include "modules/handle_record.hpp"
#include "vemi.h"

namespace {

std::vector<std::string> asked;

void *record_sym(qx_user_data, qx_module, const char *name) {
  asked.emplace_back(name);
  return nullptr;
}

TEST(SymbolBuffer, NoMemoryForALongNameIsABufferOverflowAndAsksNothing) {
  ASSERT_EQ(qx_dlinit(), 0); // installs the hook that reports instead of exiting
  qx_dlvtable loader{};
  loader.name = "recorder";
  loader.find_sym = record_sym;
  {
    qx_dlhandle h{};
    h.vtable = &loader;
    h.info.name = const_cast<char *>("libfoo");
    vemi_test::Linked linked(&h);

    const std::string long_symbol(200, 's');
    vemi::seam::fail_nth(1);
    EXPECT_EQ(qx_dlsym(&h, long_symbol.c_str()), nullptr);
    EXPECT_EQ(vemi::seam::failures(), 1u);
    EXPECT_STREQ(qx_dlerror(), "internal buffer overflow");
    EXPECT_TRUE(asked.empty());

    // A short name needs no allocation and so cannot fail that way.
    vemi::seam::fail_nth(1, true);
    EXPECT_EQ(qx_dlsym(&h, "bar"), nullptr);
    EXPECT_EQ(vemi::seam::failures(), 0u);
    EXPECT_EQ(asked, (std::vector<std::string>{"libfoo_QXX_bar", "bar"}));
    vemi::seam::reset();
  }
  EXPECT_EQ(qx_dlexit(), 0);
}

} // namespace
