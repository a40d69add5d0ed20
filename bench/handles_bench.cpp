// Handles: a second open of an open module, many distinct modules open at
// once, a descriptor with dependencies, lookups that miss, and the memory of
// one open handle. Each beside the host calls it stands on.
//
//   handles_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
//
// "Warm" variants hold one extra host reference to every module for the
// whole run, so that no file is mapped or unmapped while they are timed;
// "Cold" ones map and unmap the modules every iteration.
#include <benchmark/benchmark.h>

#include <dlfcn.h>
#include <malloc.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "foundation/alloc_seam.hpp"
#include "vemi.h"

using vemi_bench::fixture;
using vemi_bench::HostHold;
using vemi_bench::ScratchDir;

namespace {

const std::string module_path = fixture("fixture_a");

// ---- A second open of a module that is already open, and its close ----

void BM_SecondOpen_Vemi(benchmark::State &state) {
  qx_dlhandle *first = qx_dlopen(module_path.c_str());
  for (auto _ : state) {
    qx_dlhandle *h = qx_dlopen(module_path.c_str());
    benchmark::DoNotOptimize(h);
    qx_dlclose(h);
  }
  if (qx_dlgetinfo(first)->ref_count != 1)
    state.SkipWithError("the reference count drifted");
  qx_dlclose(first);
}
void BM_SecondOpen_Raw(benchmark::State &state) {
  HostHold first(module_path);
  for (auto _ : state) {
    void *h = dlopen(module_path.c_str(), RTLD_LAZY);
    benchmark::DoNotOptimize(h);
    dlclose(h);
  }
}
BENCHMARK(BM_SecondOpen_Vemi);
BENCHMARK(BM_SecondOpen_Raw);

// ---- A lookup of a missing name on an open module ----

void BM_Lookup_Missing_Vemi(benchmark::State &state) {
  qx_dlhandle *h = qx_dlopen(module_path.c_str());
  for (auto _ : state) {
    benchmark::DoNotOptimize(qx_dlsym(h, "no_such_symbol"));
    benchmark::DoNotOptimize(qx_dlerror());
  }
  qx_dlclose(h);
}
void BM_Lookup_Missing_Raw(benchmark::State &state) {
  HostHold h(module_path);
  for (auto _ : state) {
    benchmark::DoNotOptimize(dlsym(h.get(), "no_such_symbol"));
    benchmark::DoNotOptimize(dlerror());
  }
}
BENCHMARK(BM_Lookup_Missing_Vemi);
BENCHMARK(BM_Lookup_Missing_Raw);

// ---- Many distinct modules: copies of one fixture, each a module of its
// own to the host ----

constexpr int max_modules = 1000;

const std::vector<std::string> &module_copies() {
  static ScratchDir dir;
  static std::vector<std::string> copies;
  if (copies.empty())
    for (int i = 0; i < max_modules; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "m%04d%s", i, QX_MODULE_EXT);
      copies.push_back(dir.copy(module_path, name));
    }
  return copies;
}

// Opens the first n copies and closes them again, newest first.
void distinct_vemi(benchmark::State &state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const std::vector<std::string> &copies = module_copies();
  std::vector<qx_dlhandle *> handles(n);
  for (auto _ : state) {
    for (std::size_t i = 0; i < n; ++i)
      handles[i] = qx_dlopen(copies[i].c_str());
    for (std::size_t i = n; i-- > 0;)
      qx_dlclose(handles[i]);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
void distinct_raw(benchmark::State &state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const std::vector<std::string> &copies = module_copies();
  std::vector<void *> handles(n);
  for (auto _ : state) {
    for (std::size_t i = 0; i < n; ++i)
      handles[i] = dlopen(copies[i].c_str(), RTLD_LAZY);
    for (std::size_t i = n; i-- > 0;)
      dlclose(handles[i]);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

std::vector<std::unique_ptr<HostHold>> hold_copies(std::size_t n) {
  std::vector<std::unique_ptr<HostHold>> held;
  for (std::size_t i = 0; i < n; ++i)
    held.push_back(std::make_unique<HostHold>(module_copies()[i]));
  return held;
}

void BM_DistinctModules_Cold_Vemi(benchmark::State &state) { distinct_vemi(state); }
void BM_DistinctModules_Cold_Raw(benchmark::State &state) { distinct_raw(state); }
void BM_DistinctModules_Warm_Vemi(benchmark::State &state) {
  auto held = hold_copies(static_cast<std::size_t>(state.range(0)));
  distinct_vemi(state);
}
void BM_DistinctModules_Warm_Raw(benchmark::State &state) {
  auto held = hold_copies(static_cast<std::size_t>(state.range(0)));
  distinct_raw(state);
}
BENCHMARK(BM_DistinctModules_Cold_Vemi)
    ->Arg(10)
    ->Arg(100)
    ->Arg(1000)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DistinctModules_Cold_Raw)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DistinctModules_Warm_Vemi)
    ->Arg(10)
    ->Arg(100)
    ->Arg(1000)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DistinctModules_Warm_Raw)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);

// ---- The library's own cost per open and close with N handles open: the
// same as above through a loader that opens any name under its directory at
// no cost, so that the host's part (which grows with the number of loaded
// objects) is out of the figure ----

constexpr char null_dir[] = "/vemi-bench-null-loader/";

qx_module null_open(qx_user_data, const char *filename, qx_dladvise *) {
  if (filename != nullptr && std::strncmp(filename, null_dir, sizeof null_dir - 1) == 0)
    return const_cast<char *>(null_dir);
  qx_dlseterror(QX_ERROR_FILE_NOT_FOUND);
  return nullptr;
}
int null_close(qx_user_data, qx_module) { return 0; }
void *null_sym(qx_user_data, qx_module, const char *) { return nullptr; }

void BM_DistinctHandles_NullLoader_Vemi(benchmark::State &state) {
  static const qx_dlvtable null_loader = {"bench_null", nullptr,  null_open,
                                          null_close,   null_sym, nullptr,
                                          nullptr,      nullptr,  QX_DLLOADER_PREPEND};
  if (qx_dlloader_add(&null_loader) != 0) {
    state.SkipWithError("the loader was not added");
    return;
  }
  const auto n = static_cast<std::size_t>(state.range(0));
  std::vector<std::string> names;
  for (std::size_t i = 0; i < n; ++i)
    names.push_back(std::string(null_dir) + "m" + std::to_string(i) + QX_MODULE_EXT);
  std::vector<qx_dlhandle *> handles(n);
  for (auto _ : state) {
    for (std::size_t i = 0; i < n; ++i)
      handles[i] = qx_dlopen(names[i].c_str());
    for (std::size_t i = n; i-- > 0;)
      qx_dlclose(handles[i]);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  qx_dlloader_remove("bench_null");
}
BENCHMARK(BM_DistinctHandles_NullLoader_Vemi)->Arg(10)->Arg(100)->Arg(1000)->Arg(2000);

// A second open and its close of the oldest of N handles open through the
// loader that costs nothing: the library's duplicate test and handle check,
// which must not grow with N.
void BM_SecondOpen_NullLoader_Vemi(benchmark::State &state) {
  static const qx_dlvtable null_loader = {"bench_null", nullptr,  null_open,
                                          null_close,   null_sym, nullptr,
                                          nullptr,      nullptr,  QX_DLLOADER_PREPEND};
  if (qx_dlloader_add(&null_loader) != 0) {
    state.SkipWithError("the loader was not added");
    return;
  }
  const auto n = static_cast<std::size_t>(state.range(0));
  std::vector<qx_dlhandle *> handles(n);
  for (std::size_t i = 0; i < n; ++i)
    handles[i] =
        qx_dlopen((std::string(null_dir) + "m" + std::to_string(i) + QX_MODULE_EXT).c_str());
  const std::string oldest = std::string(null_dir) + "m0" + QX_MODULE_EXT;
  for (auto _ : state) {
    qx_dlhandle *h = qx_dlopen(oldest.c_str());
    benchmark::DoNotOptimize(h);
    qx_dlclose(h);
  }
  if (qx_dlgetinfo(handles[0])->ref_count != 1)
    state.SkipWithError("the reference count drifted");
  for (std::size_t i = n; i-- > 0;)
    qx_dlclose(handles[i]);
  qx_dlloader_remove("bench_null");
}
BENCHMARK(BM_SecondOpen_NullLoader_Vemi)->Arg(10)->Arg(10000);

// ---- A descriptor with three dependencies ----

struct DescribedModule {
  ScratchDir dir;
  std::string descriptor;
  std::vector<std::string> modules; // the module itself, then its dependencies

  DescribedModule() {
    modules.push_back(dir.copy(module_path, std::string("main") + QX_MODULE_EXT));
    std::string dependencies;
    for (int i = 1; i <= 3; ++i) {
      modules.push_back(dir.copy(module_path, "dep" + std::to_string(i) + QX_MODULE_EXT));
      dependencies += (i > 1 ? " " : "") + modules.back();
    }
    descriptor =
        dir.write(std::string("main") + QX_DESCRIPTOR_EXT, "# a module with three dependencies\n"
                                                           "dlname='main" QX_MODULE_EXT "'\n"
                                                           "library_names='main" QX_MODULE_EXT "'\n"
                                                           "old_library=''\n"
                                                           "dependency_libs='" +
                                                               dependencies +
                                                               "'\n"
                                                               "installed=yes\n"
                                                               "libdir='" +
                                                               dir.path() + "'\n");
  }
};

void descriptor_vemi(benchmark::State &state, const DescribedModule &described) {
  for (auto _ : state) {
    qx_dlhandle *h = qx_dlopen(described.descriptor.c_str());
    if (h == nullptr || qx_dlgetinfo(h)->ref_count != 1) {
      state.SkipWithError("the descriptor did not open");
      break;
    }
    qx_dlclose(h);
  }
}

// The floor: read the descriptor's lines, open the four modules, close them.
void descriptor_floor(benchmark::State &state, const DescribedModule &described) {
  char line[2048];
  void *handles[4];
  for (auto _ : state) {
    std::FILE *file = std::fopen(described.descriptor.c_str(), "r");
    while (std::fgets(line, sizeof line, file) != nullptr)
      benchmark::DoNotOptimize(line);
    std::fclose(file);
    for (std::size_t i = 4; i-- > 0;)
      handles[i] = dlopen(described.modules[i].c_str(), RTLD_LAZY);
    for (void *h : handles)
      dlclose(h);
  }
}

void BM_Descriptor3Deps_Warm_Vemi(benchmark::State &state) {
  DescribedModule described;
  std::vector<std::unique_ptr<HostHold>> held;
  for (const std::string &m : described.modules)
    held.push_back(std::make_unique<HostHold>(m));
  descriptor_vemi(state, described);
}
void BM_Descriptor3Deps_Warm_Floor(benchmark::State &state) {
  DescribedModule described;
  std::vector<std::unique_ptr<HostHold>> held;
  for (const std::string &m : described.modules)
    held.push_back(std::make_unique<HostHold>(m));
  descriptor_floor(state, described);
}
void BM_Descriptor3Deps_Cold_Vemi(benchmark::State &state) {
  DescribedModule described;
  descriptor_vemi(state, described);
}
void BM_Descriptor3Deps_Cold_Floor(benchmark::State &state) {
  DescribedModule described;
  descriptor_floor(state, described);
}
BENCHMARK(BM_Descriptor3Deps_Warm_Vemi);
BENCHMARK(BM_Descriptor3Deps_Warm_Floor);
BENCHMARK(BM_Descriptor3Deps_Cold_Vemi);
BENCHMARK(BM_Descriptor3Deps_Cold_Floor);

// ---- The memory of one open handle, counted through the allocation seam ----

double usable(const void *block) {
  return block != nullptr ? static_cast<double>(malloc_usable_size(const_cast<void *>(block))) : 0;
}

// Counters: `held` the bytes the library keeps for the handle (the allocator's
// usable sizes), `names` those of its file name and module name, `beyond_names`
// the difference, `requested` every byte asked for during the open; and the
// same per handle with 1,000 handles open (`held_per_handle_1000`).
void BM_HandleMemory_Vemi(benchmark::State &state) {
  double held = 0, names = 0, requested = 0, per_handle = 0, names_per_handle = 0;
  for (auto _ : state) {
    vemi::seam::reset();
    vemi::seam::hold_count(true);
    qx_dlhandle *h = qx_dlopen(module_path.c_str());
    held = static_cast<double>(vemi::seam::held());
    requested = static_cast<double>(vemi::seam::bytes());
    const qx_dlinfo *info = qx_dlgetinfo(h);
    names = usable(info->filename) + usable(info->name);
    qx_dlclose(h);

    const std::vector<std::string> &copies = module_copies();
    std::vector<qx_dlhandle *> handles;
    vemi::seam::hold_count(true);
    names_per_handle = 0;
    for (const std::string &copy : copies) {
      handles.push_back(qx_dlopen(copy.c_str()));
      names_per_handle += usable(qx_dlgetinfo(handles.back())->filename) +
                          usable(qx_dlgetinfo(handles.back())->name);
    }
    per_handle = static_cast<double>(vemi::seam::held()) / static_cast<double>(copies.size());
    names_per_handle /= static_cast<double>(copies.size());
    for (qx_dlhandle *each : handles)
      qx_dlclose(each);
    vemi::seam::hold_count(false);
  }
  state.counters["held"] = held;
  state.counters["names"] = names;
  state.counters["beyond_names"] = held - names;
  state.counters["requested"] = requested;
  state.counters["held_per_handle_1000"] = per_handle;
  state.counters["beyond_names_per_handle_1000"] = per_handle - names_per_handle;
}
BENCHMARK(BM_HandleMemory_Vemi)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv) { return vemi_bench::run_with_library(argc, argv); }
