// The work of descriptor dependencies and of building a search path.
//
//   dependency_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
//
// Dependencies: a transitive list of N descriptors (descriptor i names every
// j > i, the shape installed descriptors have), N(N-1)/2 entries, opened
// through its first descriptor and closed. The N modules are held by the host
// for the run, so that the library's own work is measured beside the raw
// host calls that open and close the same N modules (the _Raw variant).
// The counter `entries` is the number of dependency entries; the time per
// entry stays flat when the work is linear in them.
//
// Path building: N qx_dladdsearchdir calls from no path, beside the same
// text appended to a std::string (the _Raw variant).
#include <benchmark/benchmark.h>

#include <dlfcn.h>

#include <memory>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "vemi.h"

namespace {

using vemi_bench::HostHold;
using vemi_bench::ScratchDir;

const std::string mod_ext = QX_MODULE_EXT;
const std::string desc_ext = QX_DESCRIPTOR_EXT;

// N module copies and their descriptors, each naming all later ones by path.
struct TransitiveList {
  ScratchDir dir;
  std::vector<std::string> modules;
  std::vector<std::unique_ptr<HostHold>> held;
  std::string first;

  explicit TransitiveList(int n) {
    for (int i = 0; i < n; ++i)
      modules.push_back(dir.copy(vemi_bench::fixture(i % 2 == 0 ? "fixture_a" : "fixture_b"),
                                 "m" + std::to_string(i) + mod_ext));
    for (int i = 0; i < n; ++i) {
      std::string deps;
      for (int j = i + 1; j < n; ++j)
        deps += " " + dir / ("d" + std::to_string(j) + desc_ext);
      dir.write("d" + std::to_string(i) + desc_ext, "dlname='m" + std::to_string(i) + mod_ext +
                                                        "'\nlibdir='" + dir.path() +
                                                        "'\ndependency_libs='" + deps + "'\n");
    }
    for (const std::string &m : modules)
      held.push_back(std::make_unique<HostHold>(m));
    first = dir / ("d0" + desc_ext);
  }
};

void BM_TransitiveDependencies_Vemi(benchmark::State &state) {
  const int n = static_cast<int>(state.range(0));
  TransitiveList list(n);
  for (auto _ : state) {
    qx_dlhandle *h = qx_dlopen(list.first.c_str());
    if (h == nullptr) {
      state.SkipWithError(qx_dlerror());
      break;
    }
    qx_dlclose(h);
  }
  state.counters["entries"] = n * (n - 1) / 2;
  state.counters["per_entry"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * n * (n - 1) / 2,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_TransitiveDependencies_Raw(benchmark::State &state) {
  const int n = static_cast<int>(state.range(0));
  TransitiveList list(n);
  for (auto _ : state) {
    std::vector<void *> opened;
    for (const std::string &m : list.modules)
      opened.push_back(dlopen(m.c_str(), RTLD_LAZY));
    for (void *h : opened)
      dlclose(h);
  }
  state.counters["entries"] = n * (n - 1) / 2;
}

BENCHMARK(BM_TransitiveDependencies_Vemi)
    ->Arg(10)
    ->Arg(20)
    ->Arg(40)
    ->Arg(80)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TransitiveDependencies_Raw)
    ->Arg(10)
    ->Arg(20)
    ->Arg(40)
    ->Arg(80)
    ->Unit(benchmark::kMicrosecond);

const char dir_name[] = "/opt/vemi/lib";

void BM_PathBuilding_Vemi(benchmark::State &state) {
  const auto n = state.range(0);
  for (auto _ : state) {
    qx_dlsetsearchpath(nullptr);
    for (std::int64_t i = 0; i < n; ++i)
      qx_dladdsearchdir(dir_name);
    benchmark::DoNotOptimize(qx_dlgetsearchpath());
  }
  qx_dlsetsearchpath(nullptr);
  state.SetItemsProcessed(state.iterations() * n);
}

void BM_PathBuilding_Raw(benchmark::State &state) {
  const auto n = state.range(0);
  for (auto _ : state) {
    std::string path;
    for (std::int64_t i = 0; i < n; ++i) {
      if (!path.empty())
        path += ':';
      path += dir_name;
    }
    benchmark::DoNotOptimize(path.data());
  }
  state.SetItemsProcessed(state.iterations() * n);
}

BENCHMARK(BM_PathBuilding_Vemi)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PathBuilding_Raw)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char **argv) { return vemi_bench::run_with_library(argc, argv); }
