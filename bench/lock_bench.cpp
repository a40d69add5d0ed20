// What the lock of the thread-safe build costs one thread that has the
// library to itself: open a real module by its path, look up a symbol, close
// it. Built once with and once without VEMI_THREAD_SAFE, the two runs compare.
//
// The module is the test fixture fixture_a from the same build tree, or the
// file named by VEMI_BENCH_MODULE.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <pthread.h>

#include "foundation/recursive_lock.hpp"
#include "vemi.h"

namespace {

std::string module_path() {
  if (const char *given = std::getenv("VEMI_BENCH_MODULE"))
    return given;
#ifdef VEMI_FIXTURE_DIR
  return VEMI_FIXTURE_DIR "/fixture_a" QX_MODULE_EXT;
#else
  return "";
#endif
}

// The library is started once for the whole run.
const std::string &module() {
  static const std::string path = [] {
    if (qx_dlinit() != 0) {
      std::fprintf(stderr, "qx_dlinit failed\n");
      std::exit(1);
    }
    std::string p = module_path();
    qx_dlhandle *probe = qx_dlopen(p.c_str());
    if (probe == nullptr) {
      const char *e = qx_dlerror();
      std::fprintf(stderr, "cannot open %s: %s (set VEMI_BENCH_MODULE)\n", p.c_str(), e ? e : "?");
      std::exit(1);
    }
    qx_dlclose(probe);
    return p;
  }();
  return path;
}

void run_once(benchmark::State &state, const char *path) {
  qx_dlhandle *handle = qx_dlopen(path);
  void *answer = qx_dlsym(handle, "answer");
  benchmark::DoNotOptimize(answer);
  if (handle == nullptr || answer == nullptr || qx_dlclose(handle) != 0)
    state.SkipWithError("open, lookup or close failed");
}

// The host loads and unloads the module every time.
void BM_OpenLookupClose(benchmark::State &state) {
  const char *path = module().c_str();
  for (auto _ : state)
    run_once(state, path);
}
BENCHMARK(BM_OpenLookupClose);

// A second handle keeps the module loaded, so the open only finds the open
// handle and the close only counts down: the library's own work, where the
// lock weighs most.
void BM_OpenLookupCloseWhileHeld(benchmark::State &state) {
  const char *path = module().c_str();
  qx_dlhandle *held = qx_dlopen(path);
  for (auto _ : state)
    run_once(state, path);
  qx_dlclose(held);
}
BENCHMARK(BM_OpenLookupCloseWhileHeld);

// The lock alone, taken and given back by one thread that has it to itself,
// beside a bare pthread mutex.
void BM_LockUncontended_Library(benchmark::State &state) {
  static vemi::RecursiveLock lock;
  for (auto _ : state) {
    lock.lock();
    benchmark::ClobberMemory();
    lock.unlock();
  }
}
BENCHMARK(BM_LockUncontended_Library);

void BM_LockUncontended_PthreadMutex(benchmark::State &state) {
  static pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
  for (auto _ : state) {
    pthread_mutex_lock(&mutex);
    benchmark::ClobberMemory();
    pthread_mutex_unlock(&mutex);
  }
}
BENCHMARK(BM_LockUncontended_PthreadMutex);

} // namespace

BENCHMARK_MAIN();
