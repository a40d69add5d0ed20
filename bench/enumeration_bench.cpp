// Listing a directory of modules with qx_dlforeachfile, against a plain
// readdir and sort of the same directory.
#include <benchmark/benchmark.h>

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "vemi.h"

namespace {

// Generated directories by file count, removed when the run ends.
std::map<long, std::string> &directories() {
  // Made on the first call and kept for the whole run, so the benchmarks and the clean-up in main
  // work on one and the same map.
  static std::map<long, std::string> made;
  return made;
}

// `files` files: lib<k>.so.<m>, lib<k>.qa and lib<k>.a in turn, so that every
// three files share one stem.
const std::string &directory_of(long files) {
  auto &made = directories();
  // The benchmark library may call one benchmark function several times, and both benchmarks use
  // the same file counts, so a directory is made once per count and then found here.
  auto found = made.find(files);
  if (found != made.end())
    return found->second;
  // An array and not a pointer to a literal, because mkdtemp writes the final name over the X
  // characters.
  char pattern[] = "/tmp/vemi-bench-XXXXXX";
  if (mkdtemp(pattern) == nullptr) {
    std::perror("mkdtemp");
    std::exit(1);
  }
  const std::string dir = pattern;
  for (long i = 0; i < files; ++i) {
    // For example, i = 18 gives k = 6 and lib6.so.1 (6 % 5 = 1), and i = 19 gives lib6 with the
    // descriptor extension.
    const long k = i / 3;
    std::string name = "lib" + std::to_string(k);
    switch (i % 3) {
    case 0:
      name += ".so." + std::to_string(k % 5);
      break;
    case 1:
      name += QX_DESCRIPTOR_EXT;
      break;
    default:
      name += "." QX_ARCHIVE_EXT;
      break;
    }
    // The files stay empty, since only their names are listed.
    const int fd = ::open((dir + "/" + name).c_str(), O_CREAT | O_WRONLY, 0644);
    if (fd < 0) {
      std::perror(name.c_str());
      std::exit(1);
    }
    ::close(fd);
  }
  // A std::map does not move its elements on later insertions, so the reference handed out stays
  // valid until the map itself goes.
  return made.emplace(files, dir).first->second;
}

// A failed remove returns nonzero, which ends the nftw walk.
int remove_entry(const char *path, const struct stat *, int, struct FTW *) {
  return ::remove(path);
}

void remove_directories() {
  // FTW_DEPTH visits the contents before the directory, which must be empty to be removed;
  // FTW_PHYS keeps the walk from following symbolic links.
  for (const auto &[files, dir] : directories())
    nftw(dir.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

// `data` must point to a long. BM_ReaddirSort calls this directly, so both benchmarks do the same
// work per name.
int count_name(const char *name, void *data) {
  benchmark::DoNotOptimize(name);
  ++*static_cast<long *>(data);
  return 0;
}

void BM_Foreachfile(benchmark::State &state) {
  const std::string &dir = directory_of(state.range(0));
  long reported = 0;
  for (auto _ : state) {
    // Reset in each iteration, so the counter shows the names of one listing and not a running
    // total.
    reported = 0;
    qx_dlforeachfile(dir.c_str(), count_name, &reported);
  }
  state.counters["names"] = static_cast<double>(reported);
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_ReaddirSort(benchmark::State &state) {
  const std::string &dir = directory_of(state.range(0));
  long listed = 0;
  for (auto _ : state) {
    std::vector<std::string> names;
    DIR *stream = opendir(dir.c_str());
    // A later readdir may overwrite the entry, so each name is copied into the vector; the dot
    // test drops "." and "..".
    while (const dirent *entry = readdir(stream))
      if (entry->d_name[0] != '.')
        names.emplace_back(entry->d_name);
    closedir(stream);
    std::sort(names.begin(), names.end());
    listed = 0;
    for (const std::string &name : names)
      count_name(name.c_str(), &listed);
  }
  state.counters["names"] = static_cast<double>(listed);
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

BENCHMARK(BM_Foreachfile)->Arg(1000)->Arg(10000)->Arg(50000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReaddirSort)->Arg(1000)->Arg(10000)->Arg(50000)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv))
    return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Runs after the last benchmark; the early return above comes before a directory could have been
  // made.
  remove_directories();
  return 0;
}
