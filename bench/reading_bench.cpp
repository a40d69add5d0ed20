// Reading modules without loading them, against loading them.
//
//   reading_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
//
// BM_InspectVsOpenClose: 1,000 distinct module files (copies of a fixture
// with metadata, each in a directory of its own), per iteration a batch of
// qx_dlinspect over all of them and a batch of qx_dlopen + qx_dlclose over
// all of them, in alternating order; `ratio` is the median of the per-batch
// ratios (inspect / open+close), `inspect_us` and `open_close_us` the median
// time of one module of each side.
// BM_ListCxxRuntime: qx_dlforeachsym over the C++ runtime the benchmark runs
// with, beside BM_ReadCxxRuntime, the host's raw calls that read the same
// file once (open, pread of all of it, close): a floor no reader beats.
#include <benchmark/benchmark.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "paired_ratio.hpp"
#include "vemi.h"

namespace {

constexpr int module_count = 1000;

int count_pair(int kind, const char *, const char *, void *data) {
  if (kind == QX_INSPECT_METADATA)
    ++*static_cast<int *>(data);
  return 0;
}

int count_name(const char *, void *data) {
  ++*static_cast<int *>(data);
  return 0;
}

void BM_InspectVsOpenClose(benchmark::State &state) {
  vemi_bench::ScratchDir dir;
  std::vector<std::string> paths;
  for (int i = 0; i < module_count; ++i) {
    const std::string sub = "m" + std::to_string(i);
    mkdir((dir / sub).c_str(), 0755);
    paths.push_back(
        dir.copy(vemi_bench::fixture("meta_plugin"), sub + "/meta_plugin" QX_MODULE_EXT));
  }
  auto inspect_all = [&] {
    int pairs = 0;
    for (const std::string &path : paths)
      if (qx_dlinspect(path.c_str(), nullptr, count_pair, &pairs) != 0)
        state.SkipWithError("qx_dlinspect failed");
    benchmark::DoNotOptimize(pairs);
  };
  auto open_close_all = [&] {
    for (const std::string &path : paths) {
      qx_dlhandle *handle = qx_dlopen(path.c_str());
      if (handle == nullptr)
        state.SkipWithError("qx_dlopen failed");
      qx_dlclose(handle);
    }
  };
  auto time = [](auto &f) {
    const auto start = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
               .count() /
           module_count;
  };
  vemi_bench::paired_ratio(
      state, [&] { return time(inspect_all); }, [&] { return time(open_close_all); }, "inspect_us",
      "open_close_us");
}
BENCHMARK(BM_InspectVsOpenClose)->Unit(benchmark::kMillisecond);

// The C++ runtime this program runs with.
std::string cxx_runtime() {
  Dl_info info{};
  void *address = dlsym(RTLD_DEFAULT, "_ZSt9terminatev");
  if (address == nullptr || dladdr(address, &info) == 0 || info.dli_fname == nullptr)
    return "";
  char resolved[PATH_MAX];
  return realpath(info.dli_fname, resolved) != nullptr ? resolved : "";
}

void BM_ListCxxRuntime(benchmark::State &state) {
  const std::string path = cxx_runtime();
  int names = 0;
  for (auto _ : state) {
    names = 0;
    if (qx_dlforeachsym(path.c_str(), nullptr, count_name, &names) != 0)
      state.SkipWithError("qx_dlforeachsym failed");
  }
  state.counters["names"] = names;
  state.SetLabel(path);
}
BENCHMARK(BM_ListCxxRuntime)->Unit(benchmark::kMicrosecond);

void BM_ReadCxxRuntime(benchmark::State &state) {
  const std::string path = cxx_runtime();
  std::vector<char> buffer(64 * 1024);
  for (auto _ : state) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    off_t at = 0;
    ssize_t got;
    while ((got = pread(fd, buffer.data(), buffer.size(), at)) > 0)
      at += got;
    close(fd);
    benchmark::DoNotOptimize(at);
  }
}
BENCHMARK(BM_ReadCxxRuntime)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char **argv) { return vemi_bench::run_with_library(argc, argv); }
