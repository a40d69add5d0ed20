// The library's state starts as zero bytes: it then lives in .bss and takes
// no room in the file, however large it is.
#include <gtest/gtest.h>

#include <algorithm>

#include "state.hpp"

namespace {

TEST(State, StartsAsZeroBytes) {
  const auto *bytes = reinterpret_cast<const unsigned char *>(&vemi::state);
  const std::size_t non_zero = static_cast<std::size_t>(
      std::count_if(bytes, bytes + sizeof vemi::state, [](unsigned char b) { return b != 0; }));
  EXPECT_EQ(non_zero, 0u) << "of " << sizeof vemi::state << " bytes";
}

} // namespace
