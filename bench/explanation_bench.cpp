// What the explanation of failed opens costs the opens that succeed: each
// measure once with the library's explanation followed, as always, and once
// with its subscriber stopped, in the same run, beside the host's raw calls;
// and the same pairs measured batch against batch in every iteration
// (BM_Explanation_*: "ratio" is explained / unexplained).
//
//   explanation_bench --benchmark_repetitions=10 --benchmark_enable_random_interleaving=true
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "modules/observer.hpp"
#include "paired_ratio.hpp"
#include "vemi.h"

namespace {

const std::string module_path = vemi_bench::fixture("fixture_a");

// The explanation's subscriber stopped for the length of a benchmark.
class Unexplained {
public:
  Unexplained() { vemi::stop_builtin_subscribers(); }
  ~Unexplained() { vemi::start_builtin_subscribers(); }
  Unexplained(const Unexplained &) = delete;
  Unexplained &operator=(const Unexplained &) = delete;
};

void open_lookup_close(benchmark::State &state) {
  for (auto _ : state) {
    qx_dlhandle *h = qx_dlopen(module_path.c_str());
    benchmark::DoNotOptimize(qx_dlsym(h, "answer"));
    qx_dlclose(h);
  }
}
void BM_OpenLookupClose_Explained(benchmark::State &state) { open_lookup_close(state); }
void BM_OpenLookupClose_Unexplained(benchmark::State &state) {
  Unexplained off;
  open_lookup_close(state);
}
void BM_OpenLookupClose_Raw(benchmark::State &state) {
  for (auto _ : state) {
    void *h = dlopen(module_path.c_str(), RTLD_LAZY);
    benchmark::DoNotOptimize(dlsym(h, "fixture_a_QXX_answer"));
    dlclose(h);
  }
}

void module_local_hit(benchmark::State &state) {
  qx_dlhandle *h = qx_dlopen(module_path.c_str());
  for (auto _ : state)
    benchmark::DoNotOptimize(qx_dlsym(h, "answer"));
  qx_dlclose(h);
}
void BM_ModuleLocalHit_Explained(benchmark::State &state) { module_local_hit(state); }
void BM_ModuleLocalHit_Unexplained(benchmark::State &state) {
  Unexplained off;
  module_local_hit(state);
}

// qx_dlopenext of a module in the last of 32 search directories, the user
// search path and nothing else, held by the host: while it lives.
struct SearchDirs {
  vemi_bench::ScratchDir root;
  std::string path = make_dirs(root);
  std::string module = root.copy(module_path, "d31/searched" QX_MODULE_EXT);
  vemi_bench::HostHold hold{module};
  SearchDirs() {
    unsetenv(QX_LIBRARY_PATH_VAR);
    unsetenv(QX_MODULE_PATH_VAR);
    qx_dlsetsearchpath(path.c_str());
  }
  ~SearchDirs() { qx_dlsetsearchpath(nullptr); }
  SearchDirs(const SearchDirs &) = delete;
  SearchDirs &operator=(const SearchDirs &) = delete;

  static std::string make_dirs(const vemi_bench::ScratchDir &root) {
    std::string list;
    for (int i = 0; i < 32; ++i) {
      const std::string dir = root / ("d" + std::to_string(i));
      ::mkdir(dir.c_str(), 0755);
      list += (i != 0 ? ":" : "") + dir;
    }
    return list;
  }
};
void open_ext_last_of_32(benchmark::State &state) {
  SearchDirs dirs;
  for (auto _ : state) {
    qx_dlhandle *h = qx_dlopenext("searched");
    if (h == nullptr) {
      state.SkipWithError("the module was not found");
      break;
    }
    qx_dlclose(h);
  }
}
void BM_OpenExtLastOf32_Explained(benchmark::State &state) { open_ext_last_of_32(state); }
void BM_OpenExtLastOf32_Unexplained(benchmark::State &state) {
  Unexplained off;
  open_ext_last_of_32(state);
}

// Nanoseconds per call of `batch` calls of `f`, with the explanation
// followed or with its subscriber stopped.
template <class F> double batch_ns(F &f, int batch, bool explained) {
  if (!explained)
    vemi::stop_builtin_subscribers();
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < batch; ++i)
    f();
  const auto stop = std::chrono::steady_clock::now();
  if (!explained)
    vemi::start_builtin_subscribers();
  return std::chrono::duration<double, std::nano>(stop - start).count() / batch;
}

template <class F> void explained_against_unexplained(benchmark::State &state, F f, int batch) {
  vemi_bench::paired_ratio(
      state, [&] { return batch_ns(f, batch, true); }, [&] { return batch_ns(f, batch, false); },
      "explained_ns", "unexplained_ns");
}

void BM_Explanation_OpenLookupClose(benchmark::State &state) {
  explained_against_unexplained(
      state,
      [] {
        qx_dlhandle *h = qx_dlopen(module_path.c_str());
        benchmark::DoNotOptimize(qx_dlsym(h, "answer"));
        qx_dlclose(h);
      },
      4);
}
void BM_Explanation_ModuleLocalHit(benchmark::State &state) {
  qx_dlhandle *h = qx_dlopen(module_path.c_str());
  explained_against_unexplained(
      state, [h] { benchmark::DoNotOptimize(qx_dlsym(h, "answer")); }, 500);
  qx_dlclose(h);
}
void BM_Explanation_OpenExtLastOf32(benchmark::State &state) {
  SearchDirs dirs;
  explained_against_unexplained(
      state,
      [] {
        qx_dlhandle *h = qx_dlopenext("searched");
        benchmark::DoNotOptimize(h);
        qx_dlclose(h);
      },
      4);
}

BENCHMARK(BM_OpenLookupClose_Explained);
BENCHMARK(BM_OpenLookupClose_Unexplained);
BENCHMARK(BM_OpenLookupClose_Raw);
BENCHMARK(BM_ModuleLocalHit_Explained);
BENCHMARK(BM_ModuleLocalHit_Unexplained);
BENCHMARK(BM_OpenExtLastOf32_Explained);
BENCHMARK(BM_OpenExtLastOf32_Unexplained);
BENCHMARK(BM_Explanation_OpenLookupClose)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Explanation_ModuleLocalHit)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Explanation_OpenExtLastOf32)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char **argv) { return vemi_bench::run_with_library(argc, argv); }
