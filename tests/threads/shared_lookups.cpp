// Lookups from many threads on the same handles: every thread gets the
// loader's own answers (addresses, messages) while the others fill, replay
// and evict what the handles remember, and while handles of other copies are
// opened, looked up in and closed.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "vemi.h"
#include "vemi_test.hpp"

namespace {

using vemi_test::fixture;
using vemi_test::TempDir;

constexpr int thread_count = 8;
constexpr int rounds = 1500;

int shared_value = 1, shared_plain = 2;
// "value" finds shared_QXX_value and "shared_plain" finds the entry of that very name, so the
// table covers both forms of a preloaded symbol. The pair of nulls ends it.
const qx_dlsymlist table[] = {
    {"shared_lookups", nullptr},     {"shared.a", nullptr}, {"shared_QXX_value", &shared_value},
    {"shared_plain", &shared_plain}, {nullptr, nullptr},
};

std::atomic<int> failures{0};
std::mutex first_failure_lock;
std::string first_failure;

// fetch_add returns 0 to one caller only, so the first failure keeps its text and later ones are
// just counted.
void fail(const std::string &what) {
  if (failures.fetch_add(1) == 0) {
    std::lock_guard<std::mutex> hold(first_failure_lock);
    first_failure = what;
  }
}

std::string text(const char *p) { return p != nullptr ? p : "<null>"; }

TEST(SharedLookups, ManyThreadsGetTheLoadersAnswersOnSharedHandles) {
  ASSERT_EQ(qx_dlinit(), 0);
  ASSERT_EQ(qx_dlpreload(table), 0);
  const std::string path = fixture("fixture_a");
  qx_dlhandle *module = qx_dlopen(path.c_str());
  ASSERT_NE(module, nullptr) << text(qx_dlerror());
  qx_dlhandle *preloaded = qx_dlopen("shared");
  ASSERT_NE(preloaded, nullptr) << text(qx_dlerror());
  // These addresses are taken before a thread starts, and every later hit must equal them.
  void *const answer = qx_dlsym(module, "answer");
  void *const plain = qx_dlsym(module, "plain_only");
  ASSERT_NE(answer, nullptr);
  ASSERT_NE(plain, nullptr);
  // Both messages are compared by pointer below, not by text.
  const char *const not_found = qx__error_string(QX_ERROR_SYMBOL_NOT_FOUND);
  const char *const pending = qx__error_string(QX_ERROR_CANNOT_CLOSE);

  TempDir dir;
  std::vector<std::string> copies;
  // Each copy has a directory of its own, so the file name stays fixture_a while the host sees
  // separate files.
  for (int t = 0; t < thread_count; ++t)
    copies.push_back(dir.copy(path, "c" + std::to_string(t) + "/fixture_a" QX_MODULE_EXT));

  auto work = [&](int t) {
    for (int i = 0; i < rounds; ++i) {
      // A hit leaves this thread's pending message alone.
      qx_dlseterror(QX_ERROR_CANNOT_CLOSE);
      if (qx_dlsym(module, i % 2 != 0 ? "answer" : "plain_only") != (i % 2 != 0 ? answer : plain))
        fail("wrong address");
      if (qx__get_last_error() != pending)
        fail("a hit changed the pending message");
      // Misses: a few names shared by every thread and many of each thread's own.
      const std::string missing = i % 3 == 0
                                      ? "shared_miss_" + std::to_string(i % 7)
                                      : "miss_" + std::to_string(t) + "_" + std::to_string(i % 150);
      // A third of the rounds share 7 names. The rest use i % 150 where it is no multiple of 3:
      // 100 names a thread, each met 10 times in 1500 rounds, so 8 threads make 807 names with the
      // shared ones.
      if (qx_dlsym(module, missing.c_str()) != nullptr)
        fail("a missing name was found");
      const char *message = qx_dlerror();
      if (text(message).find(": undefined symbol: " + missing) == std::string::npos)
        fail("miss message: " + text(message));
      if (qx_dlsym(preloaded, "value") != &shared_value ||
          qx_dlsym(preloaded, "shared_plain") != &shared_plain)
        fail("wrong preloaded address");
      // The lookup must come first: qx_dlerror then takes the message this miss left.
      if (qx_dlsym(preloaded, missing.c_str()) != nullptr || qx_dlerror() != not_found)
        fail("preloaded miss");
      // The message handed out above is still this thread's to read.
      if (text(message).find(missing) == std::string::npos)
        fail("an earlier message changed: " + text(message));
      // Rounds 0, 100, ... 1400: 15 opens and closes for each thread.
      if (i % 100 == 0) {
        qx_dlhandle *own = qx_dlopen(copies[t].c_str());
        if (own == nullptr) {
          fail("open: " + text(qx_dlerror()));
          continue;
        }
        // The same hit and miss three times over, so that the later passes repeat what the new
        // handle has already answered.
        for (int k = 0; k < 3; ++k)
          if (qx_dlsym(own, "answer") == nullptr || qx_dlsym(own, missing.c_str()) != nullptr)
            fail("lookup in a fresh handle");
        // Takes the message of the misses, so that one reported below comes from the close.
        qx_dlerror();
        if (qx_dlclose(own) != 0)
          fail("close: " + text(qx_dlerror()));
      }
    }
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < thread_count; ++t)
    threads.emplace_back(work, t);
  for (std::thread &th : threads)
    th.join();
  // Read without the lock, which is sound only after the joins: a failure is counted before its
  // text is stored.
  EXPECT_EQ(failures.load(), 0) << first_failure;
  EXPECT_EQ(qx_dlclose(preloaded), 0);
  EXPECT_EQ(qx_dlclose(module), 0);
  EXPECT_EQ(qx_dlexit(), 0);
}

} // namespace
