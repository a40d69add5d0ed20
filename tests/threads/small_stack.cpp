// A thread with a 64 KiB stack starts, and fails an open, so that it needs
// its error storage: the library reserves nothing in every thread's stack.
// Built twice, linked with the shared and with the static library.
#include <gtest/gtest.h>

#include <pthread.h>

#include <cstring>
#include <string>

#include "vemi.h"
#include "vemi_test.hpp"

namespace {

struct Attempt {
  std::string missing;
  const char *message = nullptr;
  bool opened = false;
};

void *fail_an_open(void *data) {
  auto *attempt = static_cast<Attempt *>(data);
  attempt->opened = qx_dlopen(attempt->missing.c_str()) != nullptr;
  attempt->message = qx_dlerror();
  return nullptr;
}

TEST(SmallStack, ThreadWithA64KiBStackFailsAnOpen) {
  ASSERT_EQ(qx_dlinit(), 0);
  Attempt attempt;
  attempt.missing = vemi_test::fixture("fixture_a") + ".missing";
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, 64 * 1024), 0);
  pthread_t thread;
  ASSERT_EQ(pthread_create(&thread, &attr, fail_an_open, &attempt), 0) << std::strerror(errno);
  ASSERT_EQ(pthread_join(thread, nullptr), 0);
  pthread_attr_destroy(&attr);
  EXPECT_FALSE(attempt.opened);
  EXPECT_EQ(attempt.message, qx__error_string(QX_ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(qx_dlerror(), nullptr) << "the thread's message is its own";
  EXPECT_EQ(qx_dlexit(), 0);
}

} // namespace
