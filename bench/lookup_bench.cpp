// Lookups as a program sees them, each held against the host call that a
// program without the library would make, in pairs (see paired_bench.cpp):
//
//   - a plain name (the module has no module-local form of it) against
//     dlsym of that name;
//   - a module-local name against dlsym of the full module-local name;
//   - a missing name with its message read (qx_dlerror) against a failed
//     dlsym and dlerror, and without it against the failed dlsym alone;
//
// each repeated on one open handle ("Repeated") and as the first lookup on a
// fresh handle ("First"), and open + one lookup + close of a module that is
// mapped each time, beside open + close alone. Built once with and once without VEMI_THREAD_SAFE,
// the runs show the lock's part.
//
//   lookup_bench --benchmark_repetitions=10 --benchmark_report_aggregates_only=true
//
// Counters: `ratio`, the median of the per-batch ratios (library / host);
// `vemi_ns` and `host_ns`, the median time of one call of each side.
#include <benchmark/benchmark.h>

#include <dlfcn.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "paired_ratio.hpp"
#include "vemi.h"

using vemi_bench::fixture;
using vemi_bench::HostHold;
using vemi_bench::ScratchDir;

namespace {

const std::string module_path = fixture("fixture_a");

constexpr const char plain_name[] = "plain_only";
constexpr const char local_name[] = "answer";
constexpr const char local_full_name[] = "fixture_a_QXX_answer";
constexpr const char missing_name[] = "no_such_symbol";

using Clock = std::chrono::steady_clock;

double ns_since(Clock::time_point start, int calls) {
  return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / calls;
}

// One iteration: `setup`, then a timed batch of `calls` calls of one side,
// `teardown`, and the same for the other side (the order alternates).
// `vemi(i)` and `host(i)` make call i of a batch.
template <class Setup, class V, class H, class Teardown>
void paired(benchmark::State &state, int calls, Setup setup, V vemi, H host, Teardown teardown) {
  auto run_vemi = [&] {
    setup();
    const auto start = Clock::now();
    for (int i = 0; i < calls; ++i)
      vemi(i);
    const double ns = ns_since(start, calls);
    teardown();
    return ns;
  };
  auto run_host = [&] {
    const auto start = Clock::now();
    for (int i = 0; i < calls; ++i)
      host(i);
    return ns_since(start, calls);
  };
  vemi_bench::paired_ratio(state, run_vemi, run_host, "vemi_ns", "host_ns");
#ifdef VEMI_THREAD_SAFE
  state.counters["thread_safe"] = 1;
#else
  state.counters["thread_safe"] = 0;
#endif
}

// What one lookup of a benchmark does on each side.
struct Lookup {
  const char *vemi_name;
  const char *host_name;
  bool read_message; // qx_dlerror after the lookup, dlerror after the host's
};

void vemi_lookup(qx_dlhandle *handle, const Lookup &l) {
  benchmark::DoNotOptimize(qx_dlsym(handle, l.vemi_name));
  if (l.read_message)
    benchmark::DoNotOptimize(qx_dlerror());
}
void host_lookup(void *module, const Lookup &l) {
  benchmark::DoNotOptimize(dlsym(module, l.host_name));
  if (l.read_message)
    benchmark::DoNotOptimize(dlerror());
}

constexpr Lookup plain{plain_name, plain_name, false};
constexpr Lookup module_local{local_name, local_full_name, false};
constexpr Lookup miss_with_text{missing_name, missing_name, true};
constexpr Lookup miss_without_text{missing_name, missing_name, false};

// ---- Repeated lookups on one open handle ----

void repeated(benchmark::State &state, const Lookup &l) {
  HostHold host(module_path);
  qx_dlhandle *handle = qx_dlopen(module_path.c_str());
  if (handle == nullptr) {
    state.SkipWithError("qx_dlopen failed");
    return;
  }
  vemi_lookup(handle, l); // what a first lookup costs is measured below
  paired(
      state, 500, [] {}, [&](int) { vemi_lookup(handle, l); },
      [&](int) { host_lookup(host.get(), l); }, [] {});
  qx_dlclose(handle);
}
void BM_Lookups_Plain_Repeated(benchmark::State &state) { repeated(state, plain); }
void BM_Lookups_ModuleLocal_Repeated(benchmark::State &state) { repeated(state, module_local); }
void BM_Lookups_MissWithText_Repeated(benchmark::State &state) { repeated(state, miss_with_text); }
void BM_Lookups_MissWithoutText_Repeated(benchmark::State &state) {
  repeated(state, miss_without_text);
}
BENCHMARK(BM_Lookups_Plain_Repeated);
BENCHMARK(BM_Lookups_ModuleLocal_Repeated);
BENCHMARK(BM_Lookups_MissWithText_Repeated);
BENCHMARK(BM_Lookups_MissWithoutText_Repeated);

// ---- The first lookup on a fresh handle ----

// Copies of the fixture in directories of their own, so that each opens as a
// handle of its own with the same module name; the host holds every copy, so
// that the opens and closes around the timed lookups only count references.
constexpr int fresh_handles = 64;

struct Copies {
  ScratchDir root;
  std::vector<std::string> paths;
  std::vector<std::unique_ptr<HostHold>> holds;
  qx_dlhandle *handles[fresh_handles] = {};

  Copies() {
    for (int i = 0; i < fresh_handles; ++i) {
      const std::string dir = "d" + std::to_string(i);
      ::mkdir((root / dir).c_str(), 0755);
      paths.push_back(root.copy(module_path, dir + "/fixture_a" QX_MODULE_EXT));
      holds.push_back(std::make_unique<HostHold>(paths.back()));
    }
  }
  void open() {
    for (int i = 0; i < fresh_handles; ++i)
      handles[i] = qx_dlopen(paths[i].c_str());
  }
  void close() {
    for (qx_dlhandle *&h : handles) {
      qx_dlclose(h);
      h = nullptr;
    }
  }
};

void first(benchmark::State &state, const Lookup &l) {
  Copies copies;
  paired(
      state, fresh_handles, [&] { copies.open(); },
      [&](int i) { vemi_lookup(copies.handles[i], l); },
      [&](int i) { host_lookup(copies.holds[i]->get(), l); }, [&] { copies.close(); });
}
void BM_Lookups_Plain_First(benchmark::State &state) { first(state, plain); }
void BM_Lookups_ModuleLocal_First(benchmark::State &state) { first(state, module_local); }
void BM_Lookups_MissWithText_First(benchmark::State &state) { first(state, miss_with_text); }
void BM_Lookups_MissWithoutText_First(benchmark::State &state) { first(state, miss_without_text); }
BENCHMARK(BM_Lookups_Plain_First);
BENCHMARK(BM_Lookups_ModuleLocal_First);
BENCHMARK(BM_Lookups_MissWithText_First);
BENCHMARK(BM_Lookups_MissWithoutText_First);

// ---- Open + one lookup + close, the module mapped each time ----

void open_lookup_close(benchmark::State &state, const Lookup &l) {
  paired(
      state, 4, [] {},
      [&](int) {
        qx_dlhandle *h = qx_dlopen(module_path.c_str());
        vemi_lookup(h, l);
        qx_dlclose(h);
      },
      [&](int) {
        void *h = dlopen(module_path.c_str(), RTLD_LAZY);
        host_lookup(h, l);
        dlclose(h);
      },
      [] {});
}
void BM_Lookups_Plain_OpenLookupClose(benchmark::State &state) { open_lookup_close(state, plain); }
void BM_Lookups_ModuleLocal_OpenLookupClose(benchmark::State &state) {
  open_lookup_close(state, module_local);
}
// The same without the lookup: what the open and the close cost alone.
void BM_Lookups_OpenClose(benchmark::State &state) {
  paired(
      state, 4, [] {},
      [&](int) {
        qx_dlhandle *h = qx_dlopen(module_path.c_str());
        benchmark::DoNotOptimize(h);
        qx_dlclose(h);
      },
      [&](int) {
        void *h = dlopen(module_path.c_str(), RTLD_LAZY);
        benchmark::DoNotOptimize(h);
        dlclose(h);
      },
      [] {});
}
BENCHMARK(BM_Lookups_Plain_OpenLookupClose)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Lookups_ModuleLocal_OpenLookupClose)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Lookups_OpenClose)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char **argv) { return vemi_bench::run_with_library(argc, argv); }
