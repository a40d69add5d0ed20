// Which file names count as versioned module file names.
#include <gtest/gtest.h>

#include <string>

#include "location/versioned_name.hpp"
#include "vemi.h"

namespace {

// The expected stem is the length of what precedes the extension: "a.b" + ext + ".0" gives 3. Zero
// means no versioned name, as when a number after the extension is empty or holds a letter, or
// nothing precedes the extension.
TEST(VersionedName, StemOfVersionedModuleFileNames) {
  const std::string ext = QX_MODULE_EXT;
  const struct {
    std::string name;
    std::size_t stem; // under the native profile; the reference one has none
  } cases[] = {
      {"libfoo" + ext + ".1", 6},
      {"libfoo" + ext + ".1.2.3", 6},
      {"lib2" + ext + ".10", 4},
      {"a.b" + ext + ".0", 3},
      {"libfoo" + ext, 0},
      {"libfoo" + ext + ".", 0},
      {"libfoo" + ext + ".1a", 0},
      {"libfoo" + ext + ".1.", 0},
      {"libfoo" + ext + "..1", 0},
      {"libfoo" + ext + "1", 0},
      {ext + ".1", 0},
      {"libfoo.1", 0},
      {"libfoo" QX_DESCRIPTOR_EXT ".1", 0},
      {"", 0},
  };
  for (const auto &c : cases) {
    // Adds the name to a failure's message, since every case shares one expectation line.
    SCOPED_TRACE(c.name);
#ifdef QX_HOST_PROFILE_NATIVE
    EXPECT_EQ(vemi::versioned_module_stem(c.name), c.stem);
#else
    EXPECT_EQ(vemi::versioned_module_stem(c.name), 0u);
#endif
  }
}

} // namespace
