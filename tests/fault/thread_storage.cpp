// A thread's error storage is allocated on its first need. When that
// allocation fails, the failure reads "not enough memory", which needs no
// storage, and the next need tries again.
#include <gtest/gtest.h>

#include <string>

#include "foundation/alloc_seam.hpp"
#include "foundation/error.hpp"
#include "modules/handle_record.hpp"
#include "vemi.h"
#include "vemi_test.hpp"

namespace {

const char *message(int code) { return qx__error_string(code); }

TEST(ThreadStorage, FirstNeedWithoutMemoryReadsNotEnoughMemory) {
  ASSERT_EQ(qx_dlinit(), 0);
  const std::string missing = vemi_test::fixture("fixture_a") + ".missing";
  const std::string module = vemi_test::fixture("fixture_a");
  qx_dlhandle *handle = qx_dlopen(module.c_str());
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(qx__get_last_error(), nullptr);

  // Each way a thread first needs its storage, none of which allocates
  // anything else: a built-in message, a caller's text, a copy of the host's
  // message.
  static const char own_text[] = "the caller's own failure";
  struct Need {
    const char *what;
    void (*fail)(qx_dlhandle *);
  };
  const Need needs[] = {
      {"a built-in message", [](qx_dlhandle *) { qx_dlseterror(QX_ERROR_FILE_NOT_FOUND); }},
      {"a caller's text", [](qx_dlhandle *) { qx__set_last_error(own_text); }},
      {"a host message",
       [](qx_dlhandle *h) {
         EXPECT_EQ(h->vtable->find_sym(h->vtable->loader_data, h->module, "absent"), nullptr);
       }},
  };
  for (const Need &need : needs) {
    SCOPED_TRACE(need.what);
    vemi::seam::fail_nth(1);
    need.fail(handle);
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
  EXPECT_EQ(qx_dlerror(), message(QX_ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(qx_dlopen(missing.c_str()), nullptr);
  EXPECT_EQ(qx_dlerror(), message(QX_ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(qx_dlsym(handle, "absent"), nullptr);
  const char *host = qx_dlerror();
  ASSERT_NE(host, nullptr);
  EXPECT_NE(std::string(host).find("absent"), std::string::npos) << host;

  EXPECT_EQ(qx_dlclose(handle), 0);
  EXPECT_EQ(qx_dlexit(), 0);
}

} // namespace
