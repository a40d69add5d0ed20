// Cases that hold only under the native host profile.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "vemi.h"
#include "vemi_test.hpp"

#ifdef QX_HOST_PROFILE_NATIVE
constexpr bool native_profile = true;
#else
constexpr bool native_profile = false;
#endif

// The host's own conventions find the system's zlib by its bare name: no
// descriptor, then "libz" plus the module extension in the dynamic linker's
// directories.
TEST(NativeProfile, OpensTheSystemZlibByBareName) {
  if (!native_profile)
    GTEST_SKIP() << "only the native profile follows the host's naming";
  vemi_test::ScopedEnv no_user_list(QX_LIBRARY_PATH_VAR, nullptr);
  ASSERT_EQ(qx_dlinit(), 0);
  qx_dlhandle *zlib = qx_dlopenext("libz");
  ASSERT_NE(zlib, nullptr) << vemi_test::take_error();
  const qx_dlinfo *info = qx_dlgetinfo(zlib);
  ASSERT_NE(info->filename, nullptr);
  std::string file = info->filename;
  EXPECT_EQ(file.substr(file.rfind('/') + 1), std::string("libz") + QX_MODULE_EXT);
  EXPECT_STREQ(info->name, "libz");
  EXPECT_NE(qx_dlsym(zlib, "zlibVersion"), nullptr);
  EXPECT_EQ(qx_dlclose(zlib), 0);
  EXPECT_EQ(qx_dlexit(), 0);
}
