// Runs a fuzz target once on every file of the directories (or files) given.
#include <dirent.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

// Takes the place of a fuzzing engine: main passes each argument to replay, which descends into
// directories and hands the bytes of anything else to this entry point, adding up the inputs run.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size);

namespace {

int replay_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t *>(bytes.data()), bytes.size());
  return 1;
}

int replay(const std::string &path) {
  struct stat info {};
  if (stat(path.c_str(), &info) != 0)
    return 0;
  if (!S_ISDIR(info.st_mode))
    return replay_file(path);
  int count = 0;
  if (DIR *dir = opendir(path.c_str())) {
    // Skipping names with a leading dot also skips "." and "..", which would otherwise make the
    // recursion run in circles.
    while (dirent *entry = readdir(dir))
      if (entry->d_name[0] != '.')
        count += replay(path + "/" + entry->d_name);
    closedir(dir);
  }
  return count;
}

} // namespace

int main(int argc, char **argv) {
  int count = 0;
  for (int i = 1; i < argc; ++i)
    count += replay(argv[i]);
  std::printf("replayed %d inputs\n", count);
  // Having replayed nothing counts as failure, so a wrong or empty corpus path does not pass.
  return count > 0 ? 0 : 1;
}
