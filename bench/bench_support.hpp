// Helpers shared by the benchmarks: the fixture modules, scratch directories
// and an extra host reference held for the length of a benchmark.
#pragma once

#include <benchmark/benchmark.h>

#include <dlfcn.h>
#include <ftw.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "vemi.h"

#ifndef VEMI_FIXTURE_DIR
#error "the benchmarks need the fixture modules (configure with BUILD_TESTING=ON)"
#endif

namespace vemi_bench {

inline std::string fixture(const std::string &name) {
  return std::string(VEMI_FIXTURE_DIR) + "/" + name + QX_MODULE_EXT;
}

// A fresh directory under /tmp, removed with everything in it when the object goes.
class ScratchDir {
public:
  ScratchDir() {
    char pattern[] = "/tmp/vemi-bench-XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
      std::perror("mkdtemp");
      std::exit(1);
    }
    path_ = pattern;
  }
  ~ScratchDir() { nftw(path_.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS); }
  ScratchDir(const ScratchDir &) = delete;
  ScratchDir &operator=(const ScratchDir &) = delete;

  const std::string &path() const { return path_; }
  std::string operator/(const std::string &name) const { return path_ + "/" + name; }

  std::string copy(const std::string &from, const std::string &name) const {
    const std::string to = *this / name;
    std::ifstream in(from, std::ios::binary);
    std::ofstream out(to, std::ios::binary);
    out << in.rdbuf();
    if (!in || !out) {
      std::perror(to.c_str());
      std::exit(1);
    }
    return to;
  }
  std::string write(const std::string &name, const std::string &text) const {
    const std::string to = *this / name;
    std::ofstream out(to, std::ios::binary);
    out << text;
    return to;
  }

private:
  static int remove_entry(const char *p, const struct stat *, int, struct FTW *) {
    return ::remove(p);
  }
  std::string path_;
};

// One extra host reference to a module for the length of a benchmark, so
// that the opens it measures take the host's reference-counted path.
class HostHold {
public:
  explicit HostHold(const std::string &path) : handle_(dlopen(path.c_str(), RTLD_LAZY)) {
    if (handle_ == nullptr) {
      std::fprintf(stderr, "%s\n", dlerror());
      std::exit(1);
    }
  }
  ~HostHold() { dlclose(handle_); }
  HostHold(const HostHold &) = delete;
  HostHold &operator=(const HostHold &) = delete;
  void *get() const { return handle_; }

private:
  void *handle_;
};

// The main() of a benchmark that runs with the library started: start-up,
// the benchmarks, shutdown.
inline int run_with_library(int argc, char **argv) {
  if (qx_dlinit() != 0)
    return 1;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv))
    return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return qx_dlexit();
}

} // namespace vemi_bench
