// The same work through GLib's GModule, for comparison; built only when
// gmodule-2.0 is installed. Names follow the other benchmarks, so that the
// report puts each figure beside the library's and the host's.
//
//   gmodule_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>

#include <gmodule.h>

#include <string>

#include "bench_support.hpp"

using vemi_bench::fixture;
using vemi_bench::HostHold;

namespace {

const std::string module_path = fixture("fixture_a");

void open_lookup_close(benchmark::State &state) {
  for (auto _ : state) {
    GModule *m = g_module_open(module_path.c_str(), G_MODULE_BIND_LAZY);
    gpointer symbol = nullptr;
    g_module_symbol(m, "fixture_a_QXX_answer", &symbol);
    benchmark::DoNotOptimize(symbol);
    g_module_close(m);
  }
}
void BM_OpenLookupClose_Warm_GModule(benchmark::State &state) {
  HostHold hold(module_path);
  open_lookup_close(state);
}
void BM_OpenLookupClose_Cold_GModule(benchmark::State &state) { open_lookup_close(state); }
BENCHMARK(BM_OpenLookupClose_Warm_GModule);
BENCHMARK(BM_OpenLookupClose_Cold_GModule);

void lookup(benchmark::State &state, const char *name) {
  GModule *m = g_module_open(module_path.c_str(), G_MODULE_BIND_LAZY);
  for (auto _ : state) {
    gpointer symbol = nullptr;
    benchmark::DoNotOptimize(g_module_symbol(m, name, &symbol));
    benchmark::DoNotOptimize(symbol);
  }
  g_module_close(m);
}
void BM_Lookup_ModuleLocal_GModule(benchmark::State &state) {
  lookup(state, "fixture_a_QXX_answer");
}
// A miss, with its message read as g_module_error gives it.
void BM_Lookup_Missing_GModule(benchmark::State &state) {
  GModule *m = g_module_open(module_path.c_str(), G_MODULE_BIND_LAZY);
  for (auto _ : state) {
    gpointer symbol = nullptr;
    benchmark::DoNotOptimize(g_module_symbol(m, "no_such_symbol", &symbol));
    benchmark::DoNotOptimize(g_module_error());
  }
  g_module_close(m);
}
BENCHMARK(BM_Lookup_ModuleLocal_GModule);
BENCHMARK(BM_Lookup_Missing_GModule);

void BM_SecondOpen_GModule(benchmark::State &state) {
  GModule *first = g_module_open(module_path.c_str(), G_MODULE_BIND_LAZY);
  for (auto _ : state) {
    GModule *m = g_module_open(module_path.c_str(), G_MODULE_BIND_LAZY);
    benchmark::DoNotOptimize(m);
    g_module_close(m);
  }
  g_module_close(first);
}
BENCHMARK(BM_SecondOpen_GModule);

} // namespace

BENCHMARK_MAIN();
