// Reading modules without loading them, and the interface check, with the
// k-th allocation refused, for every k: each run ends in its success or in
// "not enough memory", with nothing linked and nothing leaked.
#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <string>

#include "foundation/alloc_seam.hpp"
#include "state.hpp"
#include "vemi.h"
#include "vemi_test.hpp"

namespace seam = vemi::seam;

namespace {

int ignore_pair(int, const char *, const char *, void *) { return 0; }
int ignore_name(const char *, void *) { return 0; }

// Runs `call` clean to count its allocations, then once with each of them
// refused; `call` returns true when it succeeded.
void sweep(const char *what, const std::function<bool()> &call) {
  SCOPED_TRACE(what);
  seam::reset();
  ASSERT_TRUE(call()) << qx_dlerror();
  const unsigned long count = seam::count();
  ASSERT_GT(count, 0u);
  for (unsigned long k = 1; k <= count; ++k) {
    SCOPED_TRACE("allocation " + std::to_string(k) + " of " + std::to_string(count));
    qx_dlhandle *const handles_before = vemi::state.open_handles;
    seam::reset();
    seam::fail_nth(k);
    const bool succeeded = call();
    const unsigned long failures = seam::failures();
    seam::reset();
    const char *detail = qx_dlerror_detail();
    const std::string shown = detail != nullptr ? detail : "(no detail)";
    const char *error = qx_dlerror();
    if (!succeeded) {
      EXPECT_GT(failures, 0u);
      EXPECT_STREQ(error, "not enough memory") << shown;
    }
    EXPECT_EQ(vemi::state.open_handles, handles_before);
  }
}

} // namespace

TEST(InspectionAlloc, EveryAllocationOfAReadOrACheckMayFail) {
  ASSERT_EQ(qx_dlinit(), 0);
  const std::string path = vemi_test::fixture("meta_plugin");
  ASSERT_EQ(qx_dladdsearchdir(VEMI_FIXTURE_DIR), 0);
  qx_dladvise *ext = nullptr;
  ASSERT_EQ(qx_dladvise_init(&ext), 0);
  qx_dladvise_ext(&ext);

  sweep("qx_dlinspect by path",
        [&] { return qx_dlinspect(path.c_str(), nullptr, ignore_pair, nullptr) == 0; });
  sweep("qx_dlinspect by name",
        [&] { return qx_dlinspect("meta_plugin", ext, ignore_pair, nullptr) == 0; });
  sweep("qx_dlforeachsym",
        [&] { return qx_dlforeachsym(path.c_str(), nullptr, ignore_name, nullptr) == 0; });

  qx_dladvise *fits = nullptr;
  ASSERT_EQ(qx_dladvise_init(&fits), 0);
  ASSERT_EQ(qx_dladvise_interface(&fits, "org.vemi.test", 1, 5), 0);
  sweep("an open with an interface check", [&] {
    qx_dlhandle *handle = qx_dlopenadvise(path.c_str(), fits);
    return handle != nullptr && qx_dlclose(handle) == 0;
  });
  qx_dlhandle *held = qx_dlopen(path.c_str());
  ASSERT_NE(held, nullptr);
  sweep("a check of a module open already", [&] {
    qx_dlhandle *handle = qx_dlopenadvise(path.c_str(), fits);
    return handle != nullptr && qx_dlclose(handle) == 0;
  });
  EXPECT_EQ(qx_dlgetinfo(held)->ref_count, 1);
  EXPECT_EQ(qx_dlclose(held), 0);
  qx_dladvise_destroy(&fits);
  qx_dladvise_destroy(&ext);
  EXPECT_EQ(qx_dlexit(), 0);
}
