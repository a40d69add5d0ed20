// A thread's error storage is allocated on its first need. When that
// allocation fails, the failure reads "not enough memory", which needs no
// storage, and the next need tries again.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>

#include "foundation/alloc_seam.hpp"
#include "foundation/error.hpp"
#include "vemi.h"
#include "vemi_test.hpp"

namespace {

const char *message(int code) { return qx__error_string(code); }

TEST(ThreadStorage, FirstNeedWithoutMemoryReadsNotEnoughMemory) {
  // Nothing here opens through the library, which would give the thread its
  // storage: the host's loader is asked directly.
  const qx_dlvtable *host = dlopen_QXX_get_vtable(nullptr);
  ASSERT_NE(host, nullptr);
  void *module = dlopen(vemi_test::fixture("fixture_a").c_str(), RTLD_LAZY);
  ASSERT_NE(module, nullptr);
  ASSERT_EQ(qx__get_last_error(), nullptr);

  // Each way a thread first needs its storage, none of which allocates
  // anything else: a built-in message, a caller's text, a copy of the host's
  // message.
  static const char own_text[] = "the caller's own failure";
  struct Need {
    const char *what;
    void (*fail)(const qx_dlvtable *, void *);
  };
  const Need needs[] = {
      {"a built-in message",
       [](const qx_dlvtable *, void *) { qx_dlseterror(QX_ERROR_FILE_NOT_FOUND); }},
      {"a caller's text", [](const qx_dlvtable *, void *) { qx__set_last_error(own_text); }},
      {"a host message",
       [](const qx_dlvtable *vt, void *m) {
         EXPECT_EQ(vt->find_sym(vt->loader_data, m, "absent"), nullptr);
       }},
  };
  for (const Need &need : needs) {
    SCOPED_TRACE(need.what);
    vemi::seam::fail_nth(1);
    need.fail(host, module);
    EXPECT_EQ(vemi::seam::failures(), 1u);
    vemi::seam::reset();
    EXPECT_EQ(qx__get_last_error(), message(QX_ERROR_NO_MEMORY));
    EXPECT_EQ(qx_dlerror(), message(QX_ERROR_NO_MEMORY));
    EXPECT_EQ(qx_dlerror(), nullptr);
  }

  // "not enough memory" itself never needs storage; setting nothing neither.
  vemi::seam::fail_nth(1, true);
  qx__alloc_die();
  qx__set_last_error(nullptr);
  EXPECT_EQ(vemi::seam::failures(), 0u);
  vemi::seam::reset();

  // With memory, the next need gets its storage and the real message.
  qx_dlseterror(QX_ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(vemi::seam::count(), 1u);
  EXPECT_EQ(qx_dlerror(), message(QX_ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(host->find_sym(host->loader_data, module, "absent"), nullptr);
  const char *text = qx_dlerror();
  ASSERT_NE(text, nullptr);
  EXPECT_NE(std::string(text).find("absent"), std::string::npos) << text;
  EXPECT_EQ(vemi::seam::count(), 1u) << "a thread allocates its storage once";

  dlclose(module);
  vemi::rt_free(const_cast<qx_dlvtable *>(host));
}

} // namespace
