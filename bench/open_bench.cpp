// Opening, looking up and closing, each beside the host calls it stands on.
//
//   open_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
//
// "Warm" variants hold one extra host reference to the module for the whole
// run, so that both the library and the raw calls measure the
// reference-counted path and no file is mapped or unmapped; "Cold" ones map
// and unmap the module every iteration.
#include <benchmark/benchmark.h>

#include <dlfcn.h>
#include <ftw.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "vemi.h"

#ifndef VEMI_FIXTURE_DIR
#error "the benchmarks need the fixture modules (configure with BUILD_TESTING=ON)"
#endif

namespace {

const std::string module_path = std::string(VEMI_FIXTURE_DIR) + "/fixture_a" + QX_MODULE_EXT;

// One extra host reference for the length of a benchmark.
class HostHold {
public:
  explicit HostHold(const std::string &path) : handle_(dlopen(path.c_str(), RTLD_LAZY)) {}
  ~HostHold() {
    if (handle_ != nullptr)
      dlclose(handle_);
  }
  HostHold(const HostHold &) = delete;
  HostHold &operator=(const HostHold &) = delete;
  void *get() const { return handle_; }

private:
  void *handle_;
};

void open_lookup_close_vemi(benchmark::State &state) {
  for (auto _ : state) {
    qx_dlhandle *h = qx_dlopen(module_path.c_str());
    benchmark::DoNotOptimize(qx_dlsym(h, "answer")); // found as fixture_a_QXX_answer
    qx_dlclose(h);
  }
}

void open_lookup_close_raw(benchmark::State &state) {
  for (auto _ : state) {
    void *h = dlopen(module_path.c_str(), RTLD_LAZY);
    benchmark::DoNotOptimize(dlsym(h, "fixture_a_QXX_answer"));
    dlclose(h);
  }
}

void BM_OpenLookupClose_Warm_Vemi(benchmark::State &state) {
  HostHold hold(module_path);
  open_lookup_close_vemi(state);
}
void BM_OpenLookupClose_Warm_Raw(benchmark::State &state) {
  HostHold hold(module_path);
  open_lookup_close_raw(state);
}
void BM_OpenLookupClose_Cold_Vemi(benchmark::State &state) { open_lookup_close_vemi(state); }
void BM_OpenLookupClose_Cold_Raw(benchmark::State &state) { open_lookup_close_raw(state); }
BENCHMARK(BM_OpenLookupClose_Warm_Vemi);
BENCHMARK(BM_OpenLookupClose_Warm_Raw);
BENCHMARK(BM_OpenLookupClose_Cold_Vemi);
BENCHMARK(BM_OpenLookupClose_Cold_Raw);

void lookup_vemi(benchmark::State &state, const char *symbol) {
  qx_dlhandle *h = qx_dlopen(module_path.c_str());
  for (auto _ : state)
    benchmark::DoNotOptimize(qx_dlsym(h, symbol));
  qx_dlclose(h);
}
void lookup_raw(benchmark::State &state, const char *symbol) {
  HostHold hold(module_path);
  for (auto _ : state)
    benchmark::DoNotOptimize(dlsym(hold.get(), symbol));
}

void BM_Lookup_ModuleLocal_Vemi(benchmark::State &state) { lookup_vemi(state, "answer"); }
void BM_Lookup_ModuleLocal_Raw(benchmark::State &state) {
  lookup_raw(state, "fixture_a_QXX_answer");
}
// The module-local form is asked for first and misses.
void BM_Lookup_PlainOnly_Vemi(benchmark::State &state) { lookup_vemi(state, "plain_only"); }
void BM_Lookup_PlainOnly_Raw(benchmark::State &state) { lookup_raw(state, "plain_only"); }
// What the miss costs the host alone.
void BM_Lookup_Miss_Raw(benchmark::State &state) {
  HostHold hold(module_path);
  for (auto _ : state) {
    benchmark::DoNotOptimize(dlsym(hold.get(), "fixture_a_QXX_plain_only"));
    benchmark::DoNotOptimize(dlerror());
  }
}
// The host's own floor for the plain-only lookup: the module-local form
// missed and its message read, then the plain name found.
void BM_Lookup_PlainOnlyFloor_Raw(benchmark::State &state) {
  HostHold hold(module_path);
  for (auto _ : state) {
    benchmark::DoNotOptimize(dlsym(hold.get(), "fixture_a_QXX_plain_only"));
    benchmark::DoNotOptimize(dlerror());
    benchmark::DoNotOptimize(dlsym(hold.get(), "plain_only"));
  }
}
BENCHMARK(BM_Lookup_PlainOnlyFloor_Raw);
BENCHMARK(BM_Lookup_ModuleLocal_Vemi);
BENCHMARK(BM_Lookup_ModuleLocal_Raw);
BENCHMARK(BM_Lookup_PlainOnly_Vemi);
BENCHMARK(BM_Lookup_PlainOnly_Raw);
BENCHMARK(BM_Lookup_Miss_Raw);

// 32 search directories, the module in the last one.
class SearchDirs {
public:
  static constexpr int count = 32;
  SearchDirs() {
    char pattern[] = "/tmp/vemi-bench-XXXXXX";
    root_ = mkdtemp(pattern);
    for (int i = 0; i < count; ++i) {
      dirs_.push_back(root_ + "/d" + std::to_string(i));
      ::mkdir(dirs_.back().c_str(), 0755);
      path_ += (i != 0 ? ":" : "") + dirs_.back();
      candidates_.push_back(dirs_.back() + "/searched" + QX_MODULE_EXT);
    }
    std::ifstream in(module_path, std::ios::binary);
    std::ofstream out(candidates_.back(), std::ios::binary);
    out << in.rdbuf();
  }
  ~SearchDirs() { nftw(root_.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS); }
  SearchDirs(const SearchDirs &) = delete;
  SearchDirs &operator=(const SearchDirs &) = delete;

  const std::string &path() const { return path_; }
  const std::vector<std::string> &candidates() const { return candidates_; }
  const std::string &module() const { return candidates_.back(); }

private:
  static int remove_entry(const char *p, const struct stat *, int, struct FTW *) {
    return ::remove(p);
  }
  std::string root_, path_;
  std::vector<std::string> dirs_, candidates_;
};

void search_vemi(benchmark::State &state, qx_dlhandle *(*open)()) {
  SearchDirs dirs;
  HostHold hold(dirs.module());
  unsetenv(QX_LIBRARY_PATH_VAR);
  unsetenv(QX_MODULE_PATH_VAR);
  qx_dlsetsearchpath(dirs.path().c_str());
  for (auto _ : state) {
    qx_dlhandle *h = open();
    if (h == nullptr) {
      state.SkipWithError("the module was not found");
      break;
    }
    qx_dlclose(h);
  }
  qx_dlsetsearchpath(nullptr);
}

// The extension trial: the descriptor name is looked for in every list
// first (and not found), then the module file.
void BM_SearchLastOf32_OpenExt_Vemi(benchmark::State &state) {
  search_vemi(state, [] { return qx_dlopenext("searched"); });
}
// The module file alone.
void BM_SearchLastOf32_Open_Vemi(benchmark::State &state) {
  search_vemi(state, [] { return qx_dlopen("searched" QX_MODULE_EXT); });
}
// The floor: one access() per candidate, then one dlopen.
void BM_SearchLastOf32_Floor_Raw(benchmark::State &state) {
  SearchDirs dirs;
  HostHold hold(dirs.module());
  for (auto _ : state) {
    for (const std::string &candidate : dirs.candidates())
      if (access(candidate.c_str(), R_OK) == 0)
        break;
    void *h = dlopen(dirs.module().c_str(), RTLD_LAZY);
    benchmark::DoNotOptimize(h);
    dlclose(h);
  }
}
// The floor of the extension trial: one access() for every candidate it
// looks at (the descriptor name in each directory of the user search path and
// of the system path, then the module name in each directory of the user
// search path), then one dlopen.
void BM_SearchLastOf32_ExtFloor_Raw(benchmark::State &state) {
  SearchDirs dirs;
  HostHold hold(dirs.module());
  std::vector<std::string> candidates;
  const std::string descriptor = std::string("/searched") + QX_DESCRIPTOR_EXT;
  const std::string module_file = std::string("/searched") + QX_MODULE_EXT;
  for (const std::string &candidate : dirs.candidates())
    candidates.push_back(candidate.substr(0, candidate.size() - module_file.size()) + descriptor);
  const std::string sys_path = QX_SYS_SEARCH_PATH;
  for (std::size_t from = 0; from <= sys_path.size();) {
    std::size_t to = sys_path.find(QX_PATHSEP_CHAR, from);
    if (to == std::string::npos)
      to = sys_path.size();
    if (to > from)
      candidates.push_back(sys_path.substr(from, to - from) + descriptor);
    from = to + 1;
  }
  candidates.insert(candidates.end(), dirs.candidates().begin(), dirs.candidates().end());
  for (auto _ : state) {
    for (const std::string &candidate : candidates)
      if (access(candidate.c_str(), R_OK) == 0)
        break;
    void *h = dlopen(dirs.module().c_str(), RTLD_LAZY);
    benchmark::DoNotOptimize(h);
    dlclose(h);
  }
  state.counters["candidates"] = static_cast<double>(candidates.size());
}
BENCHMARK(BM_SearchLastOf32_ExtFloor_Raw);
BENCHMARK(BM_SearchLastOf32_OpenExt_Vemi);
BENCHMARK(BM_SearchLastOf32_Open_Vemi);
BENCHMARK(BM_SearchLastOf32_Floor_Raw);

} // namespace

int main(int argc, char **argv) { return vemi_bench::run_with_library(argc, argv); }
