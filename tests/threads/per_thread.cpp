// What belongs to each thread (its pending message and detail), what a fork
// finds, and what threads that end leave behind.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "vemi.h"
#include "vemi_test.hpp"

using vemi_test::fixture;
using vemi_test::TempDir;

#if defined(__SANITIZE_THREAD__)
#define VEMI_UNDER_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VEMI_UNDER_TSAN 1
#endif
#endif

namespace {

std::string text(const char *s) { return s != nullptr ? s : "(none)"; }

// Sixteen threads fail at once, each in its own way: a file of its own that
// is not a module (the detail names it), a symbol of its own that a module
// lacks (the host's text names it), a registered code of its own. Every
// thread reads its own message and detail every time.
TEST(PerThread, SixteenThreadsEachReadTheirOwnMessageAndDetail) {
  ASSERT_EQ(qx_dlinit(), 0);
  constexpr int threads = 16;
  constexpr int rounds = 300;
  TempDir dir;
  const std::string module = fixture("fixture_a");
  qx_dlhandle *shared = qx_dlopen(module.c_str());
  ASSERT_NE(shared, nullptr) << vemi_test::take_error();

  const std::string not_found = qx__error_string(QX_ERROR_FILE_NOT_FOUND);
  std::vector<std::string> own(threads);
  std::vector<int> codes(threads);
  for (int t = 0; t < threads; ++t) {
    own[t] = "the own failure of thread " + std::to_string(t);
    codes[t] = qx_dladderror(own[t].c_str());
    ASSERT_GE(codes[t], QX_ERROR_MAX);
  }

  std::barrier start(threads);
  std::vector<std::string> faults(threads);
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    const std::string name = "not-a-module-" + std::to_string(t);
    const std::string file = dir.write(name + QX_MODULE_EXT, "this is text, thread " + name);
    workers.emplace_back([&, t, name, file] {
      std::string &fault = faults[t];
      const std::string symbol = "absent_symbol_of_thread_" + std::to_string(t);
      start.arrive_and_wait();
      for (int i = 0; i < rounds && fault.empty(); ++i) {
        if (qx_dlopen(file.c_str()) != nullptr) {
          fault = "a text file opened";
          break;
        }
        // The message is the host's text, which names the file, or "file
        // not found"; the detail names the file either way.
        const std::string message = text(qx__get_last_error());
        const std::string detail = text(qx_dlerror_detail());
        if (message.find(name) == std::string::npos && message != not_found)
          fault = "round " + std::to_string(i) + ": the message '" + message + "'";
        else if (detail.find(name) == std::string::npos)
          fault = "round " + std::to_string(i) + ": the detail '" + detail + "'";
        if (text(qx_dlerror()) != message)
          fault = "the message changed between two reads";

        if (qx_dlsym(shared, symbol.c_str()) != nullptr) {
          fault = "an absent symbol was found";
          break;
        }
        const std::string missing = text(qx_dlerror());
        if (missing.find(symbol) == std::string::npos)
          fault = "round " + std::to_string(i) + ": the lookup's message '" + missing + "'";
        if (qx_dlerror() != nullptr)
          fault = "a message came back after it was read";

        if (qx_dlseterror(codes[t]) != 0 || text(qx_dlerror()) != own[t])
          fault = "round " + std::to_string(i) + ": another message for the thread's own code";
      }
    });
  }
  for (std::thread &worker : workers)
    worker.join();
  for (int t = 0; t < threads; ++t)
    EXPECT_EQ(faults[t], "") << "thread " << t;
  EXPECT_EQ(qx_dlclose(shared), 0);
  EXPECT_EQ(qx_dlexit(), 0);
}

// Waits for `child` for at most `seconds`; a child still running then is
// killed and reported as hung.
std::string wait_for(pid_t child, int seconds) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  int status = 0;
  while (waitpid(child, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > until) {
      kill(child, SIGKILL);
      waitpid(child, &status, 0);
      return "hung";
    }
    poll(nullptr, 0, 1);
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
    return "";
  return WIFEXITED(status) ? "exit status " + std::to_string(WEXITSTATUS(status))
                           : "signal " + std::to_string(WTERMSIG(status));
}

// What every child does: open a module, look a symbol up, close it.
[[noreturn]] void child_opens_and_closes(const char *module) {
  qx_dlhandle *handle = qx_dlopen(module);
  int status = 0;
  if (handle == nullptr)
    status = 2;
  else if (qx_dlsym(handle, "answer") == nullptr)
    status = 3;
  else if (qx_dlclose(handle) != 0)
    status = 4;
  _exit(status);
}

// A fork waits until the busy thread is outside the library: each child finds
// the lock free and the state whole.
TEST(PerThread, TwoHundredForksBesideABusyThread) {
#ifdef VEMI_UNDER_TSAN
  // The kernel's overcommit check refuses to copy the sanitizer's large
  // mappings once its thread has run a while (fork fails with ENOMEM after 3
  // to 50 forks here): the forks run in the other builds.
  GTEST_SKIP() << "fork of a busy process under ThreadSanitizer";
#endif
  ASSERT_EQ(qx_dlinit(), 0);
  const std::string module = fixture("fixture_a");
  const std::string other = fixture("fixture_b");
  const std::string missing = module + ".missing";
  std::atomic<bool> stop{false};
  std::atomic<unsigned long> busy_rounds{0};
  std::thread busy([&] {
    while (!stop.load()) {
      qx_dlhandle *h = qx_dlopen(other.c_str());
      qx_dlopen(missing.c_str());
      qx_dlerror();
      if (h != nullptr)
        qx_dlclose(h);
      busy_rounds.fetch_add(1);
    }
  });
  std::vector<std::string> faults;
  for (int i = 0; i < 200; ++i) {
    const pid_t child = fork();
    ASSERT_GE(child, 0) << "fork " << i << ": " << std::strerror(errno);
    if (child == 0)
      child_opens_and_closes(module.c_str());
    if (std::string fault = wait_for(child, 10); !fault.empty())
      faults.push_back("child " + std::to_string(i) + ": " + fault);
  }
  stop.store(true);
  busy.join();
  EXPECT_TRUE(faults.empty()) << faults.size() << " children failed, the first: " << faults[0];
  EXPECT_GT(busy_rounds.load(), 0u);
  std::printf("200 forks beside %lu rounds of the busy thread\n", busy_rounds.load());
  EXPECT_EQ(qx_dlexit(), 0);
}

// A fork from inside the library, on the thread that holds its lock (here
// from the map function of a handle walk), goes ahead; the child goes on
// where its parent was, and may call the library.
TEST(PerThread, ForkFromInsideACallback) {
  ASSERT_EQ(qx_dlinit(), 0);
  const std::string module = fixture("fixture_a");
  qx_dlhandle *held = qx_dlopen(module.c_str());
  ASSERT_NE(held, nullptr);
  struct Walk {
    const char *module;
    pid_t child;
  } walk{module.c_str(), -1};
  auto visit = [](qx_dlhandle *, void *data) -> int {
    auto *w = static_cast<Walk *>(data);
    if (w->child != -1)
      return 0;
    w->child = fork();
    if (w->child == 0)
      child_opens_and_closes(w->module);
    return 0;
  };
  qx_dlinterface_id *key = qx_dlinterface_register("fork test", nullptr);
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(qx_dlhandle_map(key, visit, &walk), 0);
  ASSERT_GT(walk.child, 0);
  EXPECT_EQ(wait_for(walk.child, 10), "");
  qx_dlinterface_free(key);
  EXPECT_EQ(qx_dlclose(held), 0);
  EXPECT_EQ(qx_dlexit(), 0);
}

} // namespace
