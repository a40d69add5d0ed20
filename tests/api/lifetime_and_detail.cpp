// Opens outside the library's lifetime, null handles, and how a detail
// follows the message it explains.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "vemi.h"
#include "vemi_test.hpp"

namespace {

std::string text(const char *s) { return s != nullptr ? s : "(null)"; }

// Every way of opening refuses the same way.
void expect_refused(const char *detail) {
  qx_dladvise *advise = nullptr;
  ASSERT_EQ(qx_dladvise_init(&advise), 0);
  const char *names[] = {"fixture_a", nullptr};
  for (const char *name : names) {
    for (int way = 0; way < 3; ++way) {
      SCOPED_TRACE(text(name) + " way " + std::to_string(way));
      qx_dlhandle *handle = way == 0   ? qx_dlopen(name)
                            : way == 1 ? qx_dlopenext(name)
                                       : qx_dlopenadvise(name, advise);
      EXPECT_EQ(handle, nullptr);
      EXPECT_EQ(text(qx_dlerror_detail()), detail);
      EXPECT_EQ(text(qx_dlerror()), "library already shutdown");
    }
  }
  qx_dladvise_destroy(&advise);
}

} // namespace

TEST(Lifetime, OpensBeforeTheFirstInitAndAfterTheLastExitSayWhich) {
  expect_refused("not initialised: call qx_dlinit first");
  ASSERT_EQ(qx_dlinit(), 0);
  ASSERT_EQ(qx_dlinit(), 0);
  ASSERT_EQ(qx_dlexit(), 0);
  qx_dlhandle *still = qx_dlopen(nullptr); // one qx_dlinit is still unmatched
  ASSERT_NE(still, nullptr);
  ASSERT_EQ(qx_dlexit(), 0);
  expect_refused("shut down by qx_dlexit");
  ASSERT_EQ(qx_dlinit(), 0);
  EXPECT_NE(qx_dlopen(nullptr), nullptr);
  EXPECT_EQ(qx_dlexit(), 0);
}

namespace {

qx_dlhandle *opened_in_exit = nullptr;
const char *error_in_exit = "unset";

qx_module never_open(qx_user_data, const char *, qx_dladvise *) { return nullptr; }
int never_close(qx_user_data, qx_module) { return 0; }
void *never_sym(qx_user_data, qx_module, const char *) { return nullptr; }
int exit_that_opens(qx_user_data) {
  opened_in_exit = qx_dlopen("no-such-module-anywhere");
  error_in_exit = qx_dlerror();
  return 0;
}

} // namespace

TEST(Lifetime, AnOpenFromALoaderExitDuringTheLastExitBehavesAsBefore) {
  // The last qx_dlexit frees the records it removes.
  auto *loader = static_cast<qx_dlvtable *>(std::malloc(sizeof(qx_dlvtable)));
  *loader = {"opens-in-exit", nullptr,         never_open, never_close,        never_sym,
             nullptr,         exit_that_opens, nullptr,    QX_DLLOADER_PREPEND};
  ASSERT_EQ(qx_dlinit(), 0);
  ASSERT_EQ(qx_dlloader_add(loader), 0);
  qx_dlexit();
  EXPECT_EQ(opened_in_exit, nullptr);
  EXPECT_STREQ(error_in_exit, "file not found");
}

TEST(NullArguments, WhereAHandleIsExpectedTheAnswerIsInvalidModuleHandle) {
  ASSERT_EQ(qx_dlinit(), 0);
  qx_dlinterface_id *key = qx_dlinterface_register("null-handles", nullptr);
  ASSERT_NE(key, nullptr);
  int data = 0;
  EXPECT_EQ(qx_dlcaller_set_data(key, nullptr, &data), nullptr);
  EXPECT_STREQ(qx_dlerror(), "invalid module handle");
  EXPECT_EQ(qx_dlcaller_get_data(key, nullptr), nullptr);
  EXPECT_STREQ(qx_dlerror(), "invalid module handle");
  EXPECT_EQ(qx_dlsym(nullptr, "x"), nullptr);
  EXPECT_STREQ(qx_dlerror(), "invalid module handle");
  EXPECT_EQ(qx_dlclose(nullptr), 1);
  EXPECT_STREQ(qx_dlerror(), "invalid module handle");
  qx_dlinterface_free(nullptr); // nothing to free
  qx_dlinterface_free(key);
  EXPECT_EQ(qx_dlerror(), nullptr);
  qx_dlexit();
}

TEST(Detail, BelongsToItsMessage) {
  // A refused open before start-up is a failure with a detail.
  ASSERT_EQ(qx_dlopen("x"), nullptr);
  const std::string detail = text(qx_dlerror_detail());
  ASSERT_EQ(detail, "not initialised: call qx_dlinit first");

  // Kept after qx_dlerror hands the message out, and alone: a second
  // qx_dlerror hands out nothing, and then there is nothing to explain.
  EXPECT_STREQ(qx_dlerror(), "library already shutdown");
  EXPECT_EQ(text(qx_dlerror_detail()), detail);
  EXPECT_EQ(qx_dlerror(), nullptr);
  EXPECT_EQ(qx_dlerror_detail(), nullptr);

  // Replaced with the message, whoever sets it.
  ASSERT_EQ(qx_dlopen("x"), nullptr);
  EXPECT_EQ(qx_dlseterror(QX_ERROR_SHUTDOWN), 0);
  EXPECT_STREQ(qx__get_last_error(), "library already shutdown");
  EXPECT_EQ(qx_dlerror_detail(), nullptr);
  ASSERT_EQ(qx_dlopen("x"), nullptr);
  qx__set_last_error("the caller's own");
  EXPECT_EQ(qx_dlerror_detail(), nullptr);
  ASSERT_EQ(qx_dlopen("x"), nullptr);
  qx__set_last_error(nullptr);
  EXPECT_EQ(qx_dlerror_detail(), nullptr);
}
