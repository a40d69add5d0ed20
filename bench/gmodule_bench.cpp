// The same work through GLib's GModule, for comparison; built only when
// gmodule-2.0 is installed. Names follow the other benchmarks, so that the
// report puts each figure beside the library's and the host's.
//
//   gmodule_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>

#include <dlfcn.h>
#include <gmodule.h>
#include <sys/stat.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "paired_ratio.hpp"

using vemi_bench::fixture;
using vemi_bench::HostHold;
using vemi_bench::ScratchDir;

namespace {

const std::string module_path = fixture("fixture_a");

// The symbol is asked for by its full name in the binary, prefix included. Open, lookup and close
// are all inside the timed loop.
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
  // Lives until the function returns, so g_module_close never gives up the last host reference and
  // the module stays mapped between iterations.
  HostHold hold(module_path);
  open_lookup_close(state);
}
// Holds no extra reference, so the close can release the last one and the next open then has to
// load the module again.
void BM_OpenLookupClose_Cold_GModule(benchmark::State &state) { open_lookup_close(state); }
BENCHMARK(BM_OpenLookupClose_Warm_GModule);
BENCHMARK(BM_OpenLookupClose_Cold_GModule);

// Open and close stand outside the loop, so only the lookup is timed. Both the result and the
// address written through the pointer are kept from being optimised away.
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
    // The message is read in every iteration, so its cost is part of the figure.
    benchmark::DoNotOptimize(g_module_error());
  }
  g_module_close(m);
}
BENCHMARK(BM_Lookup_ModuleLocal_GModule);
BENCHMARK(BM_Lookup_Missing_GModule);

void BM_SecondOpen_GModule(benchmark::State &state) {
  // Keeps the module open throughout. GLib then finds it already open, and the inner open and
  // close only raise and lower its reference count.
  GModule *first = g_module_open(module_path.c_str(), G_MODULE_BIND_LAZY);
  for (auto _ : state) {
    GModule *m = g_module_open(module_path.c_str(), G_MODULE_BIND_LAZY);
    benchmark::DoNotOptimize(m);
    g_module_close(m);
  }
  g_module_close(first);
}
BENCHMARK(BM_SecondOpen_GModule);

// ---- Lookups paired with the host's, as lookup_bench pairs the library's ----
//
// g_module_symbol against dlsym of the same name (GModule has no
// module-local names), a miss with g_module_error against a failed dlsym
// and dlerror; repeated on one module, and as the first lookup on each of 64
// fresh GModule handles of copies the host holds.

using Clock = std::chrono::steady_clock;

// Mean time per call since `start`: 50,000 ns over 500 calls gives 100. The clock is read before
// the division, and `calls` must not be zero.
double ns_since(Clock::time_point start, int calls) {
  return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / calls;
}

// One lookup to measure, described once so that the GModule side and the host side are given the
// same name and the same choice about reading the error text.
struct PeerLookup {
  const char *name;
  bool read_message;
};

void gmodule_lookup(GModule *m, const PeerLookup &l) {
  gpointer symbol = nullptr;
  benchmark::DoNotOptimize(g_module_symbol(m, l.name, &symbol));
  benchmark::DoNotOptimize(symbol);
  if (l.read_message)
    benchmark::DoNotOptimize(g_module_error());
}
// Mirrors gmodule_lookup step for step, so that the two sides differ only in the calls they make.
// dlerror also clears the pending error, so each miss reads its own message.
void host_lookup(void *module, const PeerLookup &l) {
  benchmark::DoNotOptimize(dlsym(module, l.name));
  if (l.read_message)
    benchmark::DoNotOptimize(dlerror());
}

constexpr PeerLookup plain{"plain_only", false};
constexpr PeerLookup miss_with_text{"no_such_symbol", true};

void repeated_peer(benchmark::State &state, const PeerLookup &l) {
  // A host handle to the same file that GModule opens next, so both sides look names up in one
  // loaded module. It is released only after g_module_close below.
  HostHold host(module_path);
  GModule *m = g_module_open(module_path.c_str(), G_MODULE_BIND_LAZY);
  // Each batch reads the clock just twice, and 500 calls spread that cost thinly over the single
  // lookups.
  constexpr int calls = 500;
  vemi_bench::paired_ratio(
      state,
      [&] {
        const auto start = Clock::now();
        for (int i = 0; i < calls; ++i)
          gmodule_lookup(m, l);
        return ns_since(start, calls);
      },
      [&] {
        const auto start = Clock::now();
        for (int i = 0; i < calls; ++i)
          host_lookup(host.get(), l);
        return ns_since(start, calls);
      },
      "gmodule_ns", "host_ns");
  g_module_close(m);
}

// Both the number of copies and the number of lookups in a batch, and so also the divisor for the
// time per call.
constexpr int fresh_handles = 64;

// Measures the first lookup on a handle, where repeated_peer measures later ones. Locals go in
// reverse order, so the host references in `holds` are dropped before `root` deletes the files.
void first_peer(benchmark::State &state, const PeerLookup &l) {
  ScratchDir root;
  std::vector<std::string> paths;
  std::vector<std::unique_ptr<HostHold>> holds;
  for (int i = 0; i < fresh_handles; ++i) {
    // Each copy has the same file name in a directory of its own, d0 to d63. The directory must
    // exist first, because ScratchDir::copy only creates the file.
    const std::string dir = "d" + std::to_string(i);
    ::mkdir((root / dir).c_str(), 0755);
    paths.push_back(root.copy(module_path, dir + "/fixture_a" QX_MODULE_EXT));
    holds.push_back(std::make_unique<HostHold>(paths.back()));
  }
  // Filled anew by each GModule batch and emptied of open modules at its end; the pointers left
  // behind are overwritten before they are used again.
  GModule *handles[fresh_handles] = {};
  vemi_bench::paired_ratio(
      state,
      [&] {
        // All 64 opens come before the clock starts. They are repeated in every batch, because a
        // handle that has served a lookup is no longer fresh.
        for (int i = 0; i < fresh_handles; ++i)
          handles[i] = g_module_open(paths[i].c_str(), G_MODULE_BIND_LAZY);
        const auto start = Clock::now();
        for (int i = 0; i < fresh_handles; ++i)
          gmodule_lookup(handles[i], l);
        // Taken before the closes, so that closing stays out of the figure.
        const double ns = ns_since(start, fresh_handles);
        for (GModule *&m : handles)
          g_module_close(m);
        return ns;
      },
      [&] {
        // The host side opens nothing here: it makes one lookup on each of the 64 handles held
        // since the set-up.
        const auto start = Clock::now();
        for (int i = 0; i < fresh_handles; ++i)
          host_lookup(holds[i]->get(), l);
        return ns_since(start, fresh_handles);
      },
      "gmodule_ns", "host_ns");
}

void BM_Lookups_Plain_Repeated_GModule(benchmark::State &state) { repeated_peer(state, plain); }
void BM_Lookups_MissWithText_Repeated_GModule(benchmark::State &state) {
  repeated_peer(state, miss_with_text);
}
void BM_Lookups_Plain_First_GModule(benchmark::State &state) { first_peer(state, plain); }
void BM_Lookups_MissWithText_First_GModule(benchmark::State &state) {
  first_peer(state, miss_with_text);
}
BENCHMARK(BM_Lookups_Plain_Repeated_GModule);
BENCHMARK(BM_Lookups_MissWithText_Repeated_GModule);
BENCHMARK(BM_Lookups_Plain_First_GModule);
BENCHMARK(BM_Lookups_MissWithText_First_GModule);

} // namespace

// The library's stock main is enough, as the code here calls GLib and the host loader directly and
// needs no qx_dlinit or qx_dlexit around the run.
BENCHMARK_MAIN();
