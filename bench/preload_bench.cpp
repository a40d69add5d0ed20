// Symbol lookups in preloaded tables of growing size, and the open of a
// module listed in them.
//
//   preload_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "vemi.h"

namespace {

int target = 0; // every symbol of the tables points here

// A table of one module, "bench<n>.a", with n symbols in the module-local
// form (bench<n>_QXX_s0 ...), the names kept alive beside it.
struct Table {
  std::string module;
  std::vector<std::string> names;
  std::vector<qx_dlsymlist> entries;

  explicit Table(long n) : module("bench" + std::to_string(n)) {
    for (long i = 0; i < n; ++i)
      names.push_back(module + "_QXX_s" + std::to_string(i));
    const std::string archive = module + "." QX_ARCHIVE_EXT;
    names.push_back(archive);
    entries.push_back({"@PROGRAM@", nullptr});
    entries.push_back({names.back().c_str(), nullptr});
    for (long i = 0; i < n; ++i)
      entries.push_back({names[static_cast<std::size_t>(i)].c_str(), &target});
    entries.push_back({nullptr, nullptr});
  }
};

const Table &registered(long n) {
  static std::map<long, Table> tables;
  auto found = tables.find(n);
  if (found == tables.end()) {
    found = tables.emplace(n, Table(n)).first;
    qx_dlpreload(found->second.entries.data());
  }
  return found->second;
}

// The last symbol of the table: the one a walk from the front reaches last.
void BM_PreloadedLookup_Last_Vemi(benchmark::State &state) {
  const long n = state.range(0);
  const Table &table = registered(n);
  qx_dlhandle *h = qx_dlopen(table.module.c_str());
  const std::string symbol = "s" + std::to_string(n - 1);
  if (h == nullptr || qx_dlsym(h, symbol.c_str()) != &target) {
    state.SkipWithError("the preloaded symbol was not found");
    return;
  }
  for (auto _ : state)
    benchmark::DoNotOptimize(qx_dlsym(h, symbol.c_str()));
  qx_dlclose(h);
}
// A name the table does not have: both forms miss.
void BM_PreloadedLookup_Missing_Vemi(benchmark::State &state) {
  const Table &table = registered(state.range(0));
  qx_dlhandle *h = qx_dlopen(table.module.c_str());
  for (auto _ : state) {
    benchmark::DoNotOptimize(qx_dlsym(h, "no_such_symbol"));
    benchmark::DoNotOptimize(qx_dlerror());
  }
  qx_dlclose(h);
}
BENCHMARK(BM_PreloadedLookup_Last_Vemi)->Arg(10)->Arg(100)->Arg(1000)->Arg(10000);
BENCHMARK(BM_PreloadedLookup_Missing_Vemi)->Arg(10)->Arg(100)->Arg(1000)->Arg(10000);

} // namespace

int main(int argc, char **argv) { return vemi_bench::run_with_library(argc, argv); }
