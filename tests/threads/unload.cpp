// The library unloaded with the host's dlclose while a thread that failed in
// it (and so has its error storage) still runs: the thread goes on and ends
// cleanly, and the storage went with the library.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <barrier>
#include <string>
#include <thread>

#include "vemi_test.hpp"

namespace {

TEST(Unload, ThreadStillRunningWhenTheLibraryIsUnloaded) {
  // This program is not linked with the library: it comes and goes here.
  void *library = dlopen(VEMI_SHARED_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(library, nullptr) << dlerror();
  using init_fn = int (*)();
  using open_fn = void *(*)(const char *);
  using error_fn = const char *(*)();
  auto init = reinterpret_cast<init_fn>(dlsym(library, "qx_dlinit"));
  auto exit = reinterpret_cast<init_fn>(dlsym(library, "qx_dlexit"));
  auto open = reinterpret_cast<open_fn>(dlsym(library, "qx_dlopen"));
  auto error = reinterpret_cast<error_fn>(dlsym(library, "qx_dlerror"));
  ASSERT_TRUE(init && exit && open && error);
  ASSERT_EQ(init(), 0);

  const std::string missing = vemi_test::fixture("fixture_a") + ".missing";
  std::barrier step(2);
  std::string seen;
  std::thread thread([&] {
    seen = open(missing.c_str()) == nullptr && error() != nullptr ? "failed" : "opened";
    step.arrive_and_wait(); // 1: the thread has its storage
    step.arrive_and_wait(); // 2: the library is gone
  });
  step.arrive_and_wait(); // 1
  EXPECT_EQ(exit(), 0);
  ASSERT_EQ(dlclose(library), 0);
  EXPECT_EQ(dlopen(VEMI_SHARED_LIBRARY, RTLD_NOW | RTLD_NOLOAD), nullptr)
      << "the library stayed loaded";
  step.arrive_and_wait(); // 2: the thread ends, with no destructor of the library to run
  thread.join();
  EXPECT_EQ(seen, "failed");
}

} // namespace
