// Opens outside the library's lifetime, null handles, and how a detail
// follows the message it explains.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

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

TEST(Detail, ComesBackWithItsMessageAndNestedOpensLeaveNoneBehind) {
  ASSERT_EQ(qx_dlinit(), 0);
  vemi_test::TempDir dir;
  // A failed open leaves its message and detail pending.
  ASSERT_EQ(qx_dlopen((dir / "missing" QX_MODULE_EXT).c_str()), nullptr);
  const char *message = qx__get_last_error();
  const std::string detail = text(qx_dlerror_detail());
  ASSERT_NE(detail, "(null)");

  // A success keeps the pending error, and its detail comes back with it,
  // also through lookups whose module-local attempt fails.
  qx_dlhandle *h = qx_dlopen(vemi_test::fixture("fixture_a").c_str());
  ASSERT_NE(h, nullptr);
  EXPECT_NE(qx_dlsym(h, "plain_only"), nullptr);
  EXPECT_EQ(qx__get_last_error(), message);
  EXPECT_EQ(text(qx_dlerror_detail()), detail);

  // A descriptor whose dependency does not open: the outer open succeeds and
  // the dependency's own message and detail leave no trace.
  dir.copy(vemi_test::fixture("fixture_b"), "libouter" QX_MODULE_EXT);
  const std::string descriptor =
      dir.write("libouter" QX_DESCRIPTOR_EXT, "dlname='libouter" QX_MODULE_EXT "'\nlibdir='" +
                                                  dir.path() + "'\ndependency_libs=' -lnowhere'\n");
  qx_dlhandle *outer = qx_dlopen(descriptor.c_str());
  ASSERT_NE(outer, nullptr);
  EXPECT_EQ(qx__get_last_error(), message);
  EXPECT_EQ(text(qx_dlerror_detail()), detail);
  EXPECT_EQ(qx_dlclose(outer), 0);
  EXPECT_EQ(qx_dlclose(h), 0);
  EXPECT_EQ(text(qx_dlerror_detail()), detail);
  qx_dlexit();
}

namespace {

// How a line written to standard error ends there: the program's stream is in
// the mode the program chose, which the library leaves alone, and the C
// runtime of Windows writes each '\n' of a stream in text mode, its default,
// as CR LF.
#ifdef _WIN32
const std::string stderr_line_end = "\r\n";
#else
const std::string stderr_line_end = "\n";
#endif

// Everything written to standard error while `run` runs.
template <class Run> std::string standard_error_of(Run run) {
  std::fflush(stderr);
  vemi_test::TempDir dir;
  const std::string path = dir / "stderr";
  const int saved = dup(2);
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  dup2(fd, 2);
  close(fd);
  run();
  std::fflush(stderr);
  dup2(saved, 2);
  close(saved);
  return vemi_test::read_file(path);
}

void open_one_module() {
  ASSERT_EQ(qx_dlinit(), 0);
  qx_dlhandle *h = qx_dlopen(vemi_test::fixture("fixture_a").c_str());
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(qx_dlsym(h, "no_such_symbol"), nullptr);
  EXPECT_EQ(qx_dlclose(h), 0);
  qx_dlexit();
}

} // namespace

TEST(DebugLog, WritesTheStepsOfAnOpenWhenAskedAndNothingOtherwise) {
  const std::string path = vemi_test::fixture("fixture_a");
  {
    vemi_test::ScopedEnv debug("VEMI_DEBUG", "1");
    const std::string log = standard_error_of(open_one_module);
    const std::string &end = stderr_line_end;
    const std::vector<std::string> steps = {
        "vemi: open " + path + end,
        "vemi:   " + path + ": qx_dlopen: opened" + end,
        "vemi: opened " + path + ": " + path + ", module fixture_a, count 1" + end,
        "vemi: symbol no_such_symbol not found in fixture_a: ",
        "vemi: close " + path + ": unloaded" + end,
    };
    std::size_t at = 0;
    for (const std::string &step : steps) {
      const std::size_t found = log.find(step, at);
      ASSERT_NE(found, std::string::npos) << "missing, or out of order: " << step << log;
      at = found + step.size();
    }
  }
  {
    // Appended to the file VEMI_DEBUG_OUTPUT names, which the library opens
    // itself: its lines end in '\n' on every host.
    vemi_test::TempDir dir;
    const std::string out = dir.write("log", "before\n");
    vemi_test::ScopedEnv debug("VEMI_DEBUG", "yes");
    vemi_test::ScopedEnv output("VEMI_DEBUG_OUTPUT", out.c_str());
    EXPECT_EQ(standard_error_of(open_one_module), "");
    const std::string log = vemi_test::read_file(out);
    EXPECT_EQ(log.rfind("before\nvemi: ", 0), 0u) << log;
    EXPECT_NE(log.find("\nvemi: open " + path + "\n"), std::string::npos) << log;
  }
  for (const char *value : {static_cast<const char *>(nullptr), ""}) {
    vemi_test::ScopedEnv debug("VEMI_DEBUG", value);
    EXPECT_EQ(standard_error_of(open_one_module), "");
  }
}
