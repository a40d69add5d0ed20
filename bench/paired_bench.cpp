// The ratios the goals are stated in, measured in pairs: the library's call
// and the host calls it is held against run in alternating batches within one
// iteration, and each iteration's ratio is kept. On a machine that others
// share, a burst of load then slows both sides of a pair, not one of them.
//
//   paired_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
//
// Counters: `ratio`, the median of the per-batch ratios (library / host);
// `vemi_ns` and `host_ns`, the median time of one call of each side.
#include <benchmark/benchmark.h>

#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.hpp"
#include "paired_ratio.hpp"
#include "vemi.h"

using vemi_bench::fixture;
using vemi_bench::HostHold;
using vemi_bench::ScratchDir;

namespace {

const std::string module_path = fixture("fixture_a");

template <class F> double batch_ns(F &f, int batch) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < batch; ++i)
    f();
  const auto stop = std::chrono::steady_clock::now();
  return std::chrono::duration<double, std::nano>(stop - start).count() / batch;
}

// One iteration: a batch of `vemi`, a batch of `host` (the order alternates).
template <class V, class H> void paired(benchmark::State &state, V vemi, H host, int batch) {
  vemi_bench::paired_ratio(
      state, [&] { return batch_ns(vemi, batch); }, [&] { return batch_ns(host, batch); },
      "vemi_ns", "host_ns");
}

// ---- Open + one lookup + close of a module by path ----

void open_lookup_close_vemi() {
  qx_dlhandle *h = qx_dlopen(module_path.c_str());
  benchmark::DoNotOptimize(qx_dlsym(h, "answer"));
  qx_dlclose(h);
}
void open_lookup_close_raw() {
  void *h = dlopen(module_path.c_str(), RTLD_LAZY);
  benchmark::DoNotOptimize(dlsym(h, "fixture_a_QXX_answer"));
  dlclose(h);
}
void BM_Paired_OpenLookupClose_Cold(benchmark::State &state) {
  paired(state, open_lookup_close_vemi, open_lookup_close_raw, 4);
}
void BM_Paired_OpenLookupClose_Warm(benchmark::State &state) {
  HostHold hold(module_path);
  paired(state, open_lookup_close_vemi, open_lookup_close_raw, 200);
}
BENCHMARK(BM_Paired_OpenLookupClose_Cold)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Paired_OpenLookupClose_Warm)->Unit(benchmark::kMicrosecond);

// ---- Lookups on an open module ----

struct OpenModule {
  HostHold host{module_path};
  qx_dlhandle *handle = qx_dlopen(module_path.c_str());
  ~OpenModule() { qx_dlclose(handle); }
};

void BM_Paired_Lookup_ModuleLocal(benchmark::State &state) {
  OpenModule m;
  paired(
      state, [&] { benchmark::DoNotOptimize(qx_dlsym(m.handle, "answer")); },
      [&] { benchmark::DoNotOptimize(dlsym(m.host.get(), "fixture_a_QXX_answer")); }, 500);
}
// Against the host's floor for the same work: the module-local form missed
// and its message read, then the plain name found.
void BM_Paired_Lookup_PlainOnly(benchmark::State &state) {
  OpenModule m;
  paired(
      state, [&] { benchmark::DoNotOptimize(qx_dlsym(m.handle, "plain_only")); },
      [&] {
        benchmark::DoNotOptimize(dlsym(m.host.get(), "fixture_a_QXX_plain_only"));
        benchmark::DoNotOptimize(dlerror());
        benchmark::DoNotOptimize(dlsym(m.host.get(), "plain_only"));
      },
      200);
}
// A missing name against one failed dlsym with its message.
void BM_Paired_Lookup_Missing(benchmark::State &state) {
  OpenModule m;
  paired(
      state,
      [&] {
        benchmark::DoNotOptimize(qx_dlsym(m.handle, "no_such_symbol"));
        benchmark::DoNotOptimize(qx_dlerror());
      },
      [&] {
        benchmark::DoNotOptimize(dlsym(m.host.get(), "no_such_symbol"));
        benchmark::DoNotOptimize(dlerror());
      },
      200);
}
BENCHMARK(BM_Paired_Lookup_ModuleLocal)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Paired_Lookup_PlainOnly)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Paired_Lookup_Missing)->Unit(benchmark::kMicrosecond);

// ---- A second open of an open module, and its close ----

void BM_Paired_SecondOpen(benchmark::State &state) {
  OpenModule m;
  paired(
      state,
      [&] {
        qx_dlhandle *h = qx_dlopen(module_path.c_str());
        benchmark::DoNotOptimize(h);
        qx_dlclose(h);
      },
      [&] {
        void *h = dlopen(module_path.c_str(), RTLD_LAZY);
        benchmark::DoNotOptimize(h);
        dlclose(h);
      },
      500);
}
BENCHMARK(BM_Paired_SecondOpen)->Unit(benchmark::kMicrosecond);

// ---- A bare name found in the last of 32 search directories ----

struct SearchDirs {
  ScratchDir root;
  std::string path;                         // the 32 directories as a path list
  std::vector<std::string> module_names;    // <dir>/searched<module ext>, in order
  std::vector<std::string> extension_trial; // every candidate of qx_dlopenext
  std::string module;

  SearchDirs() {
    std::vector<std::string> descriptors;
    for (int i = 0; i < 32; ++i) {
      const std::string dir = root / ("d" + std::to_string(i));
      ::mkdir(dir.c_str(), 0755);
      path += (i != 0 ? ":" : "") + dir;
      module_names.push_back(dir + "/searched" QX_MODULE_EXT);
      descriptors.push_back(dir + "/searched" QX_DESCRIPTOR_EXT);
    }
    const std::string sys_path = QX_SYS_SEARCH_PATH;
    for (std::size_t from = 0; from <= sys_path.size();) {
      std::size_t to = sys_path.find(QX_PATHSEP_CHAR, from);
      if (to == std::string::npos)
        to = sys_path.size();
      if (to > from)
        descriptors.push_back(sys_path.substr(from, to - from) + "/searched" QX_DESCRIPTOR_EXT);
      from = to + 1;
    }
    extension_trial = descriptors;
    extension_trial.insert(extension_trial.end(), module_names.begin(), module_names.end());
    module = root.copy(module_path, "d31/searched" QX_MODULE_EXT);
  }
};

// The floor: one access() per candidate, then one dlopen (and its dlclose).
void floor(const std::vector<std::string> &candidates, const std::string &module) {
  for (const std::string &candidate : candidates)
    if (access(candidate.c_str(), R_OK) == 0)
      break;
  void *h = dlopen(module.c_str(), RTLD_LAZY);
  benchmark::DoNotOptimize(h);
  dlclose(h);
}

void search(benchmark::State &state, const char *name, bool extension_trial) {
  SearchDirs dirs;
  HostHold hold(dirs.module);
  unsetenv(QX_LIBRARY_PATH_VAR);
  unsetenv(QX_MODULE_PATH_VAR);
  qx_dlsetsearchpath(dirs.path.c_str());
  const std::vector<std::string> &candidates =
      extension_trial ? dirs.extension_trial : dirs.module_names;
  paired(
      state,
      [&] {
        qx_dlhandle *h = extension_trial ? qx_dlopenext(name) : qx_dlopen(name);
        benchmark::DoNotOptimize(h);
        qx_dlclose(h);
      },
      [&] { floor(candidates, dirs.module); }, 4);
  state.counters["candidates"] = static_cast<double>(candidates.size());
  qx_dlsetsearchpath(nullptr);
}
void BM_Paired_SearchLastOf32_OpenExt(benchmark::State &state) { search(state, "searched", true); }
void BM_Paired_SearchLastOf32_Open(benchmark::State &state) {
  search(state, "searched" QX_MODULE_EXT, false);
}
BENCHMARK(BM_Paired_SearchLastOf32_OpenExt)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Paired_SearchLastOf32_Open)->Unit(benchmark::kMicrosecond);

// ---- Eight threads, each opening, looking up and closing a module of its own ----
// (the default build only: the single-threaded one is called from one thread
// at a time)
#if QX_THREAD_SAFE

// Each thread works on a copy of the fixture of its own, mapped and unmapped
// every round; the figure is the time of one round of all eight, so the
// throughput ratio is host_ns / vemi_ns.
constexpr int thread_count = 8;
constexpr int rounds_per_thread = 20;

template <class F> void on_eight_threads(const std::vector<std::string> &modules, F round) {
  std::vector<std::thread> threads;
  threads.reserve(thread_count);
  for (int t = 0; t < thread_count; ++t)
    threads.emplace_back([&modules, &round, t] {
      for (int i = 0; i < rounds_per_thread; ++i)
        round(modules[static_cast<std::size_t>(t)].c_str());
    });
  for (std::thread &thread : threads)
    thread.join();
}

void BM_Paired_EightThreadsOwnModules(benchmark::State &state) {
  ScratchDir dir;
  std::vector<std::string> modules;
  for (int t = 0; t < thread_count; ++t)
    modules.push_back(dir.copy(module_path, "own" + std::to_string(t) + QX_MODULE_EXT));
  auto vemi = [&modules] {
    on_eight_threads(modules, [](const char *path) {
      qx_dlhandle *h = qx_dlopen(path);
      benchmark::DoNotOptimize(qx_dlsym(h, "answer"));
      qx_dlclose(h);
    });
  };
  auto host = [&modules] {
    on_eight_threads(modules, [](const char *path) {
      void *h = dlopen(path, RTLD_LAZY);
      benchmark::DoNotOptimize(dlsym(h, "answer"));
      dlclose(h);
    });
  };
  paired(state, vemi, host, 1);
  state.counters["rounds"] = thread_count * rounds_per_thread;
}
BENCHMARK(BM_Paired_EightThreadsOwnModules)->Unit(benchmark::kMillisecond)->UseRealTime();
#endif

} // namespace

int main(int argc, char **argv) { return vemi_bench::run_with_library(argc, argv); }
