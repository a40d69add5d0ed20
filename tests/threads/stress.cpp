// The thread-safe build under load: several threads at once open, look up and
// close real modules, change the search path, attach caller data and walk the
// handles, and each must only ever read its own errors.
#include <gtest/gtest.h>

#include <sched.h>

#include <barrier>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "vemi.h"
#include "vemi_test.hpp"

#include "sanitizers.hpp"
#if defined(VEMI_TEST_ASAN) || defined(VEMI_TEST_TSAN)
#define VEMI_STRESS_COUNTS_BYTES 1
#endif
#ifdef VEMI_STRESS_COUNTS_BYTES
// The sanitizer runtimes' count (not every compiler ships its header).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

using vemi_test::descriptor_line;
using vemi_test::fixture;
using vemi_test::host_has_loaded;
using vemi_test::ScopedEnv;
using vemi_test::TempDir;

namespace {

constexpr int thread_count = 8;
const std::string mod_ext = QX_MODULE_EXT;
const std::string desc_ext = QX_DESCRIPTOR_EXT;

const char *file_not_found() { return qx__error_string(QX_ERROR_FILE_NOT_FOUND); }
const char *symbol_not_found() { return qx__error_string(QX_ERROR_SYMBOL_NOT_FOUND); }

// The preloaded module "pre_mod", registered with qx_dlpreload.
int pre_value = 5;
int pre_other = 6;
const qx_dlsymlist preloaded_table[] = {
    {"stress", nullptr},      {"pre_mod.a", nullptr}, {"pre_mod_QXX_value", &pre_value},
    {"pre_only", &pre_other}, {nullptr, nullptr},
};

// What a thread may open, and what it then finds in it.
struct Target {
  enum Kind { file, descriptor, preloaded, searched } kind;
  std::string name;   // the name given to the open call
  bool extended;      // opened with qx_dlopenext
  std::string symbol; // looked up after the open
  int expected;       // what the symbol's function returns, or its int holds
};

// The modules, descriptors and directories that every thread shares.
struct World {
  TempDir t;
  std::vector<Target> targets;
  std::vector<std::string> module_files; // every module file the host may load
  std::string plain_dir, search_dir;
  std::size_t plain_stems = 0;

  World() {
    plain_dir = t.mkdir("plain");
    search_dir = t.mkdir("search");
    auto module = [&](const std::string &from, const std::string &name) {
      module_files.push_back(t.copy(fixture(from), name));
      return module_files.back();
    };
    // Plain module files, opened by path. fixture_a's copies answer with the
    // plain "answer" (their own module-local name is not defined), the copy
    // named fixture_a with its module-local one.
    struct Plain {
      const char *fixture, *name, *symbol;
      int expected;
    };
    const Plain plain[] = {{"fixture_a", "a1", "answer", 1},
                           {"fixture_a", "a2", "answer", 1},
                           {"fixture_a", "fixture_a", "answer", 42},
                           {"fixture_b", "b1", "fixture_b_only", 2},
                           {"fixture_b", "b2", "fixture_b_only", 2}};
    for (const Plain &p : plain) {
      std::string path = module(p.fixture, "plain/" + std::string(p.name) + mod_ext);
      targets.push_back({Target::file, path, false, p.symbol, p.expected});
    }
    plain_stems = std::size(plain);

    // Descriptors with dependencies: libdesc needs libdepb (found through a
    // -L directory) and dep2 (by the path of its own descriptor); libdesc2
    // shares dep2.
    module("fixture_b", "deps/libdepb" + mod_ext);
    module("fixture_b", "abs/dep2" + mod_ext);
    t.write("abs/dep2" + desc_ext, descriptor_line("dlname", "dep2" + mod_ext));
    module("fixture_a", "desc/libdesc-1" + mod_ext);
    module("fixture_b", "desc/libdesc2-1" + mod_ext);
    std::string desc =
        t.write("desc/libdesc" + desc_ext,
                descriptor_line("dlname", "libdesc-1" + mod_ext) +
                    descriptor_line("dependency_libs",
                                    " -L" + t / "deps" + " -ldepb " + t / "abs/dep2" + desc_ext));
    std::string desc2 =
        t.write("desc/libdesc2" + desc_ext,
                descriptor_line("dlname", "libdesc2-1" + mod_ext) +
                    descriptor_line("dependency_libs", " " + t / "abs/dep2" + desc_ext));
    targets.push_back({Target::descriptor, desc, false, "plain_only", 7});
    targets.push_back({Target::descriptor, t / "desc/libdesc", true, "plain_only", 7});
    targets.push_back({Target::descriptor, desc2, false, "fixture_b_only", 2});

    targets.push_back({Target::preloaded, "pre_mod", false, "value", 5});
    targets.push_back({Target::preloaded, "pre_mod", true, "pre_only", 6});

    // Found by its bare name in the user search path.
    module("fixture_a", "search/searchmod" + mod_ext);
    targets.push_back({Target::searched, "searchmod", true, "answer", 1});
  }
};

// Reads what a symbol of a target stands for.
int value_of(const Target &target, void *address) {
  if (target.kind == Target::preloaded)
    return *static_cast<int *>(address);
  return reinterpret_cast<int (*)()>(address)();
}

// One thread's run. Every check that fails is noted in `faults`.
class Worker {
public:
  Worker(World &world, int index, int own_code, std::chrono::steady_clock::time_point until,
         unsigned long min_rounds)
      : world_(world), index_(index), own_code_(own_code), until_(until), min_rounds_(min_rounds),
        random_(static_cast<unsigned>(index) * 7919u + 17u) {}

  void run() {
    // The main thread's message is pending, but not here.
    if (const char *e = qx__get_last_error())
      fault("a new thread starts with the message '" + std::string(e) + "'");
    key_ = qx_dlinterface_register(("stress thread " + std::to_string(index_)).c_str(),
                                   accept_every_handle);
    if (key_ == nullptr)
      return fault("qx_dlinterface_register failed");
    if (qx_dlpreload(preloaded_table) != 0) // already registered: nothing changes
      fault("qx_dlpreload of a registered table failed");

    while (std::chrono::steady_clock::now() < until_ || rounds_ < min_rounds_) {
      ++rounds_;
      switch (random_() % 9) {
      case 0:
      case 1:
      case 2:
        open_or_close();
        break;
      case 3:
        missing_file();
        break;
      case 4:
        missing_symbol();
        break;
      case 5:
        own_error_survives();
        break;
      case 6:
        change_search_path();
        break;
      case 7:
        enumerate_files();
        break;
      case 8:
        walk_handles();
        break;
      }
      if (const char *left = qx__get_last_error())
        fault("round " + std::to_string(rounds_) + " left the message '" + left + "'");
      if (random_() % 16 == 0)
        sched_yield();
    }
    while (!held_.empty())
      close_held(held_.size() - 1);
    qx_dlinterface_free(key_);
  }

  std::vector<std::string> faults;
  unsigned long rounds_ = 0, opens_ = 0, host_failures_ = 0;

private:
  struct Held {
    qx_dlhandle *handle;
    const Target *target;
  };

  void fault(const std::string &what) {
    if (faults.size() < 20)
      faults.push_back("thread " + std::to_string(index_) + ": " + what);
  }

  // Takes this thread's pending message, which must be `expected`.
  void expect_error(const char *expected, const std::string &context) {
    const char *got = qx_dlerror();
    if (got != expected)
      fault(context + ": expected '" + (expected ? expected : "(none)") + "', got '" +
            (got ? got : "(none)") + "'");
  }

  std::size_t holdings_of(qx_dlhandle *handle) const {
    std::size_t n = 0;
    for (const Held &h : held_)
      n += h.handle == handle;
    return n;
  }

  static int accept_every_handle(qx_dlhandle *handle, const char *) {
    // Runs under the library's lock, and calls it again.
    return qx_dlgetinfo(handle) != nullptr ? 0 : 1;
  }

  qx_dlhandle *open(const Target &target) {
    return target.extended ? qx_dlopenext(target.name.c_str()) : qx_dlopen(target.name.c_str());
  }

  void open_or_close() {
    if (held_.size() >= 4 || (!held_.empty() && random_() % 3 == 0))
      return close_held(random_() % held_.size());
    const Target &target = world_.targets[random_() % world_.targets.size()];
    qx_dlhandle *handle = open(target);
    if (handle == nullptr) {
      const char *e = qx_dlerror();
      return fault("open of " + target.name + " failed: " + (e ? e : "(none)"));
    }
    ++opens_;
    void *address = qx_dlsym(handle, target.symbol.c_str());
    if (address == nullptr)
      fault("no " + target.symbol + " in " + target.name);
    else if (value_of(target, address) != target.expected)
      fault(target.symbol + " of " + target.name + " gives " +
            std::to_string(value_of(target, address)));

    void *before = qx_dlcaller_set_data(key_, handle, &marker_);
    void *expected_before = holdings_of(handle) > 0 ? &marker_ : nullptr;
    if (before != expected_before)
      fault("caller data of " + target.name + " was not this thread's");
    if (qx_dlcaller_get_data(key_, handle) != &marker_)
      fault("caller data of " + target.name + " did not stay");
    held_.push_back({handle, &target});

    if (target.kind == Target::preloaded && qx_dlhandle_fetch(key_, "pre_mod") != handle)
      fault("qx_dlhandle_fetch does not find the held pre_mod");
  }

  void close_held(std::size_t i) {
    Held held = held_[i];
    held_.erase(held_.begin() + static_cast<std::ptrdiff_t>(i));
    if (qx_dlcaller_get_data(key_, held.handle) != &marker_)
      fault("caller data of " + held.target->name + " changed while held");
    if (holdings_of(held.handle) == 0 &&
        qx_dlcaller_set_data(key_, held.handle, nullptr) != &marker_)
      fault("caller data of " + held.target->name + " was lost");
    if (qx_dlclose(held.handle) != 0) {
      const char *e = qx_dlerror();
      fault("close of " + held.target->name + " failed: " + (e ? e : "(none)"));
    }
  }

  void missing_file() {
    std::string name =
        world_.t / ("missing-" + std::to_string(index_) + "-" + std::to_string(rounds_) + mod_ext);
    if (qx_dlopen(name.c_str()) != nullptr)
      return fault("a missing file opened");
    expect_error(file_not_found(), "open of a missing file");
  }

  // A held module lacks a symbol: the host's own text names this thread's
  // symbol, a preloaded module says "symbol not found".
  void missing_symbol() {
    if (held_.empty())
      return;
    const Held &h = held_[random_() % held_.size()];
    std::string symbol = "absent_" + std::to_string(index_) + "_" + std::to_string(rounds_ % 97);
    if (qx_dlsym(h.handle, symbol.c_str()) != nullptr)
      return fault(symbol + " found");
    if (h.target->kind == Target::preloaded)
      return expect_error(symbol_not_found(), "missing preloaded symbol");
    ++host_failures_;
    const char *e = qx_dlerror();
    if (e == nullptr || std::strstr(e, symbol.c_str()) == nullptr)
      fault("missing " + symbol + " reported as '" + (e ? e : "(none)") + "'");
  }

  // This thread's own code stays pending through successful calls while the
  // other threads fail in every way.
  void own_error_survives() {
    if (qx_dlseterror(own_code_) != 0)
      return fault("qx_dlseterror failed");
    const char *mine = qx__get_last_error();
    const Target &target = world_.targets[random_() % world_.targets.size()];
    if (qx_dlhandle *handle = open(target)) {
      qx_dlsym(handle, target.symbol.c_str());
      qx_dlclose(handle);
    } else {
      fault("open of " + target.name + " failed");
    }
    sched_yield();
    expect_error(mine, "own code after a successful open");
    if (qx_dlseterror(-1 - index_) != 1)
      fault("a negative code was taken");
    expect_error(qx__error_string(QX_ERROR_INVALID_ERRORCODE), "invalid code");
  }

  // Every path the threads set keeps the search directory, so a bare name is
  // always found there.
  void change_search_path() {
    std::string own = world_.t / ("thread" + std::to_string(index_));
    int result = random_() % 2 == 0
                     ? qx_dlsetsearchpath((world_.search_dir + vemi_test::pathsep + own).c_str())
                     : qx_dladdsearchdir(own.c_str());
    if (result != 0)
      fault("changing the search path failed");
  }

  struct Enumeration {
    Worker *worker;
    std::size_t count;
  };

  // Each reported stem is counted; the first one is opened and closed again
  // from inside the callback.
  static int count_file(const char *filename, void *data) {
    auto *e = static_cast<Enumeration *>(data);
    if (e->count++ == 0) {
      qx_dlhandle *handle = qx_dlopenext(filename);
      if (handle == nullptr)
        e->worker->fault(std::string("callback could not open ") + filename);
      else if (qx_dlclose(handle) != 0)
        e->worker->fault(std::string("callback could not close ") + filename);
    }
    return 0;
  }

  void enumerate_files() {
    Enumeration e{this, 0};
    if (qx_dlforeachfile(world_.plain_dir.c_str(), count_file, &e) != 0)
      fault("qx_dlforeachfile failed");
    if (e.count != world_.plain_stems)
      fault("qx_dlforeachfile reported " + std::to_string(e.count) + " files");
  }

  struct Walk {
    Worker *worker;
    std::size_t seen, held_seen;
  };

  // Runs under the library's lock: the counts it reads are not moving.
  static int visit_handle(qx_dlhandle *handle, void *data) {
    auto *w = static_cast<Walk *>(data);
    ++w->seen;
    const std::size_t holdings = w->worker->holdings_of(handle);
    if (holdings == 0)
      return 0;
    ++w->held_seen;
    const qx_dlinfo *info = qx_dlgetinfo(handle);
    if (info == nullptr || info->ref_count < static_cast<int>(holdings))
      w->worker->fault("a held handle counts fewer references than this thread holds");
    if (qx_dlcaller_get_data(w->worker->key_, handle) != &w->worker->marker_)
      w->worker->fault("a held handle lost this thread's data");
    return 0;
  }

  void walk_handles() {
    Walk w{this, 0, 0};
    if (qx_dlhandle_map(key_, visit_handle, &w) != 0)
      fault("qx_dlhandle_map failed");
    std::size_t distinct = 0;
    for (std::size_t i = 0; i < held_.size(); ++i) {
      bool first = true;
      for (std::size_t j = 0; j < i; ++j)
        first = first && held_[j].handle != held_[i].handle;
      distinct += first;
    }
    if (w.held_seen != distinct || w.seen < distinct + 1)
      fault("the walk met " + std::to_string(w.held_seen) + " of " + std::to_string(distinct) +
            " held handles among " + std::to_string(w.seen));
  }

  World &world_;
  const int index_;
  const int own_code_;
  const std::chrono::steady_clock::time_point until_;
  const unsigned long min_rounds_; // run on past `until_` until each did as many
  std::mt19937 random_;
  qx_dlinterface_id *key_ = nullptr;
  int marker_ = 0; // its address is this thread's caller data
  std::vector<Held> held_;
};

double stress_seconds() {
  const char *text = std::getenv("VEMI_STRESS_SECONDS");
  double seconds = text != nullptr ? std::atof(text) : 0;
  return seconds > 0 ? seconds : 3.0;
}

// Each thread's rounds at the least, however slow the machine.
unsigned long stress_min_rounds() {
  const char *text = std::getenv("VEMI_STRESS_ROUNDS");
  return text != nullptr ? std::strtoul(text, nullptr, 10) : 1000;
}

std::size_t allocated_bytes() {
#ifdef VEMI_STRESS_COUNTS_BYTES
  return __sanitizer_get_current_allocated_bytes();
#else
  return 0;
#endif
}

class ThreadStress : public ::testing::Test {
protected:
  void SetUp() override { ASSERT_EQ(qx_dlinit(), 0); }

  ScopedEnv library_path_{QX_LIBRARY_PATH_VAR, nullptr};
  ScopedEnv module_path_{QX_MODULE_PATH_VAR, nullptr};
};

// Opens every target once and closes it again on the calling thread, so that
// whatever the host's loader keeps after a first load exists before a count.
void warm_up(World &world) {
  for (const Target &target : world.targets) {
    qx_dlhandle *handle =
        target.extended ? qx_dlopenext(target.name.c_str()) : qx_dlopen(target.name.c_str());
    ASSERT_NE(handle, nullptr) << target.name << ": " << vemi_test::take_error();
    ASSERT_NE(qx_dlsym(handle, target.symbol.c_str()), nullptr) << target.name;
    ASSERT_EQ(qx_dlclose(handle), 0) << target.name;
  }
  ASSERT_EQ(qx_dlerror(), nullptr);
}

struct Totals {
  unsigned long rounds = 0, opens = 0, host_failures = 0;
};

// Runs the workers for `seconds`, and on until each has done `min_rounds`,
// and adds up what they did.
void run_workers(World &world, const int *codes, double seconds, unsigned long min_rounds,
                 Totals &totals) {
  const auto until = std::chrono::steady_clock::now() +
                     std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                         std::chrono::duration<double>(seconds));
  std::vector<Worker> workers;
  workers.reserve(thread_count);
  for (int i = 0; i < thread_count; ++i)
    workers.emplace_back(world, i, codes[i], until, min_rounds);
  std::vector<std::thread> threads;
  for (int i = 0; i < thread_count; ++i)
    threads.emplace_back([&workers, i] { workers[i].run(); });
  for (std::thread &thread : threads)
    thread.join();
  for (const Worker &worker : workers) {
    for (const std::string &fault : worker.faults)
      ADD_FAILURE() << fault;
    EXPECT_GT(worker.opens_, 0u);
    totals.rounds += worker.rounds_;
    totals.opens += worker.opens_;
    totals.host_failures += worker.host_failures_;
  }
}

TEST_F(ThreadStress, EightThreadsOpenLookUpAndCloseAtOnce) {
  World world;
  ASSERT_EQ(qx_dlpreload(preloaded_table), 0);
  ASSERT_EQ(qx_dlsetsearchpath(world.search_dir.c_str()), 0);
  warm_up(world);

  int codes[thread_count];
  std::string messages[thread_count];
  for (int i = 0; i < thread_count; ++i) {
    messages[i] = "failure of thread " + std::to_string(i);
    codes[i] = qx_dladderror(messages[i].c_str());
    ASSERT_GE(codes[i], QX_ERROR_MAX);
  }
  const int main_code = qx_dladderror("failure of the main thread");
  ASSERT_EQ(qx_dlseterror(main_code), 0);
  const char *main_message = qx__get_last_error();

  // A short first run leaves behind what the host's loader keeps once
  // threads have loaded modules at the same time; the long one must add
  // nothing to it.
  // Fifty rounds at least: a thread that starts late (under Wine starting
  // one takes a while) still opens something.
  Totals totals;
  run_workers(world, codes, 0.25, 50, totals);
  ASSERT_FALSE(HasFailure());
  ASSERT_EQ(qx_dlsetsearchpath(world.search_dir.c_str()), 0);
  const std::size_t bytes_before = allocated_bytes();
  const double seconds = stress_seconds();
  const unsigned long min_rounds = stress_min_rounds();
  run_workers(world, codes, seconds, min_rounds, totals);
  std::printf("%d threads for at least %.1f s and %lu rounds each: %lu rounds, %lu opens, "
              "%lu host failures\n",
              thread_count, seconds, min_rounds, totals.rounds, totals.opens, totals.host_failures);

  // The main thread's message waited through all of that.
  EXPECT_EQ(qx_dlerror(), main_message);

  // Only the handle that start-up opened is left, with its one reference.
  qx_dlinterface_id *all = qx_dlinterface_register("all", nullptr);
  ASSERT_NE(all, nullptr);
  qx_dlhandle *first = qx_dlhandle_iterate(all, nullptr);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(qx_dlhandle_iterate(all, first), nullptr) << "handles are left open";
  qx_dlinterface_free(all);
  EXPECT_STREQ(qx_dlgetinfo(first)->name, "dlopen");
  EXPECT_EQ(qx_dlgetinfo(first)->ref_count, 1);

  for (const std::string &file : world.module_files)
    EXPECT_FALSE(host_has_loaded(file)) << file << " is still loaded";

  // Nothing of all the threads' work is left on the heap.
  ASSERT_EQ(qx_dlsetsearchpath(world.search_dir.c_str()), 0);
  EXPECT_EQ(allocated_bytes(), bytes_before);

  EXPECT_EQ(qx_dlexit(), 0);
}

// The same in fixed steps: between two threads' failures and their reading
// of the messages, a third thread fails in every way, more often than the
// host messages of one thread are kept.
TEST_F(ThreadStress, EachThreadReadsOnlyItsOwnMessage) {
  const std::string module_a = fixture("fixture_a");
  const std::string module_b = fixture("fixture_b");
  const int main_code = qx_dladderror("the main thread's own failure");
  const int noisy_code = qx_dladderror("the noisy thread's own failure");
  ASSERT_EQ(qx_dlseterror(main_code), 0);
  const char *main_message = qx__get_last_error();

  std::barrier step(3);
  std::string faults[3];
  auto check = [&](int who, bool ok, const std::string &what) {
    if (!ok)
      faults[who] += what + "\n";
  };

  std::thread opener([&] {
    check(0, qx_dlerror() == nullptr, "a new thread has a pending message");
    step.arrive_and_wait(); // 1
    check(0, qx_dlopen((module_a + ".missing").c_str()) == nullptr, "a missing file opened");
    step.arrive_and_wait(); // 2
    step.arrive_and_wait(); // 3: the noisy thread has failed
    check(0, qx_dlerror() == file_not_found(), "the file-not-found message was replaced");
    step.arrive_and_wait(); // 4
    step.arrive_and_wait(); // 5: the noisy thread failed once more
    check(0, qx_dlerror() == nullptr, "a message came back after it was read");
  });
  std::thread looker([&] {
    qx_dlhandle *handle = qx_dlopen(module_a.c_str());
    check(1, handle != nullptr, "fixture_a did not open");
    step.arrive_and_wait(); // 1
    check(1, handle == nullptr || qx_dlsym(handle, "first_absent") == nullptr,
          "an absent symbol was found");
    const char *first = qx__get_last_error();
    const std::string first_text = first != nullptr ? first : "";
    check(1, first_text.find("first_absent") != std::string::npos,
          "the host's message '" + first_text + "' names another symbol");
    step.arrive_and_wait(); // 2
    step.arrive_and_wait(); // 3
    const char *got = qx_dlerror();
    check(1, got == first && first_text == (got != nullptr ? got : ""),
          "the host's message '" + first_text + "' became '" + (got ? got : "(none)") + "'");
    step.arrive_and_wait(); // 4
    step.arrive_and_wait(); // 5
    check(1, qx_dlerror() == nullptr, "a message came back after it was read");
    if (handle != nullptr)
      check(1, qx_dlclose(handle) == 0, "fixture_a did not close");
  });
  std::thread noisy([&] {
    qx_dlhandle *handle = qx_dlopen(module_b.c_str());
    check(2, handle != nullptr, "fixture_b did not open");
    step.arrive_and_wait(); // 1
    step.arrive_and_wait(); // 2
    for (int i = 0; i < 300 && handle != nullptr; ++i)
      qx_dlsym(handle, ("noise_" + std::to_string(i)).c_str());
    qx_dlopen((module_b + ".missing").c_str());
    qx_dlseterror(noisy_code);
    const char *own = qx_dlerror();
    check(2, own != nullptr && std::strcmp(own, "the noisy thread's own failure") == 0,
          "the noisy thread's code gave another message");
    step.arrive_and_wait(); // 3
    step.arrive_and_wait(); // 4
    qx_dlopen((module_b + ".missing").c_str());
    check(2, qx_dlerror() == file_not_found(), "the noisy thread lost its own message");
    step.arrive_and_wait(); // 5
    if (handle != nullptr)
      check(2, qx_dlclose(handle) == 0, "fixture_b did not close");
  });
  opener.join();
  looker.join();
  noisy.join();

  EXPECT_EQ(faults[0] + faults[1] + faults[2], "");
  EXPECT_EQ(qx_dlerror(), main_message);
  EXPECT_FALSE(host_has_loaded(module_a));
  EXPECT_FALSE(host_has_loaded(module_b));
  EXPECT_EQ(qx_dlexit(), 0);
}

} // namespace
