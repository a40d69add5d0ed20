/*
 * Turns a loader configuration file and the files it includes into one list of directories.
 * read_loader_config starts a ConfigReader at the top file; its read loads the text and handles it
 * line by line, passing directories to a shared PathBuilder and calling itself through include for
 * each matching file. Recursion is depth-first, so an included file's directories are added before
 * the rest of the including file. The defaults are added last, once reading has succeeded.
 */
#include "location/loader_config.hpp"

#include <fcntl.h>
#include <glob.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string_view>

#include "foundation/alloc_seam.hpp"
#include "foundation/memory.hpp"
#include "foundation/text_view.hpp"
#include "location/path_builder.hpp"

namespace vemi {
namespace {

// Bounds that keep a hostile or broken configuration from costing much.
constexpr off_t max_file_size = 1 << 20;
constexpr int max_depth = 8;
constexpr int max_files = 128;

struct FileId {
  dev_t device;
  ino_t inode;
};

bool is_blank(char c) noexcept {
  return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
}

std::string_view trim(std::string_view text) noexcept {
  while (!text.empty() && is_blank(text.front()))
    text.remove_prefix(1);
  while (!text.empty() && is_blank(text.back()))
    text.remove_suffix(1);
  return text;
}

// The whole of a regular file, NUL-terminated, or null. Opened without
// blocking, so that a FIFO in its place cannot hang the start-up.
char *read_whole(const char *path, FileId &id) noexcept {
  const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0)
    return nullptr;
  struct stat info {};
  owned_str text;
  // The check is made on the open descriptor, so the file tested is the one read. Exactly 1048576
  // bytes still pass; one more gives null.
  if (fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size <= max_file_size) {
    id = FileId{info.st_dev, info.st_ino};
    const auto size = static_cast<std::size_t>(info.st_size);
    text.reset(static_cast<char *>(rt_malloc(size + 1)));
    std::size_t got = 0;
    // One read may return less than asked, hence the loop. It ends early at an error or end of
    // file, and the text is then the bytes got so far.
    while (text && got < size) {
      const ssize_t n = read(fd, text.get() + got, size - got);
      if (n <= 0)
        break;
      got += static_cast<std::size_t>(n);
    }
    if (text)
      text.get()[got] = '\0';
  }
  close(fd);
  return text.release();
}

class ConfigReader {
public:
  explicit ConfigReader(PathBuilder &dirs) noexcept : dirs_(dirs) {}

  // False when `path` could not be read, or memory ran out (see failed()).
  bool read(const char *path, int depth) noexcept {
    FileId id{};
    owned_str text(read_whole(path, id));
    if (!text)
      return false;
    for (int i = 0; i < seen_count_; ++i)
      if (seen_[i].device == id.device && seen_[i].inode == id.inode)
        return true; // read already, perhaps further up: an include loop
    if (seen_count_ == max_files)
      return true;
    // Recorded before its lines are parsed, so a file that includes itself is found here and
    // skipped. Device and inode also match a file reached by another name or link.
    seen_[seen_count_++] = id;

    std::string_view rest(text.get());
    while (!rest.empty() && !out_of_memory_) {
      const std::size_t end = rest.find('\n');
      std::string_view line = subview(rest, 0, end);
      rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
      line = trim(subview(line, 0, line.find('#')));
      if (starts_with_word(line, "include")) {
        // The top file has depth 0, so files down to depth 8 are read and their own include lines
        // are ignored.
        if (depth < max_depth)
          include(path, trim(subview(line, 7)), depth);
      } else if (!starts_with_word(line, "hwcap")) {
        add_directories(line);
      }
    }
    return !out_of_memory_;
  }

  bool failed() const noexcept { return out_of_memory_; }

private:
  static bool starts_with_word(std::string_view line, std::string_view word) noexcept {
    // A blank must follow the word, so the patterns passed to include are never empty: the line is
    // already trimmed.
    return line.size() > word.size() && subview(line, 0, word.size()) == word &&
           is_blank(line[word.size()]);
  }

  // Every absolute word of the line, without trailing '/'.
  void add_directories(std::string_view line) noexcept {
    while (!line.empty()) {
      const std::size_t end = line.find_first_of(" \t\r\v\f:,");
      std::string_view dir = subview(line, 0, end);
      line.remove_prefix(end == std::string_view::npos ? line.size() : end + 1);
      while (dir.size() > 1 && dir.back() == '/')
        dir.remove_suffix(1);
      // Drops empty words, relative ones and the root itself: "/usr/lib/:lib,/" adds just
      // "/usr/lib".
      if (dir.size() > 1 && dir.front() == '/' && !dirs_.add(dir))
        out_of_memory_ = true;
    }
  }

  // The files that each glob pattern of an include line names, in sorted order.
  void include(const char *from, std::string_view patterns, int depth) noexcept {
    const char *slash = std::strrchr(from, '/');
    const std::size_t base_length =
        slash != nullptr ? static_cast<std::size_t>(slash - from) + 1 : 0;
    while (!patterns.empty() && !out_of_memory_) {
      std::size_t end = 0;
      while (end < patterns.size() && !is_blank(patterns[end]))
        ++end;
      std::string_view pattern = subview(patterns, 0, end);
      patterns = trim(subview(patterns, end));
      const std::size_t prefix = pattern.front() == '/' ? 0 : base_length;
      owned_str full(static_cast<char *>(rt_malloc(prefix + pattern.size() + 1)));
      if (!full) {
        out_of_memory_ = true;
        return;
      }
      std::memcpy(full.get(), from, prefix);
      std::memcpy(full.get() + prefix, pattern.data(), pattern.size());
      full.get()[prefix + pattern.size()] = '\0';
      glob_t found{};
      if (glob(full.get(), 0, nullptr, &found) == 0)
        for (std::size_t i = 0; i < found.gl_pathc && !out_of_memory_; ++i)
          read(found.gl_pathv[i], depth + 1);
      globfree(&found);
    }
  }

  PathBuilder &dirs_;
  FileId seen_[max_files]{};
  int seen_count_ = 0;
  // Once set it stays set, which ends the loops at every level of the recursion.
  bool out_of_memory_ = false;
};

} // namespace

BuiltPathList read_loader_config(const char *path, const char *defaults) noexcept {
  PathBuilder dirs;
  ConfigReader reader(dirs);
  // On failure the directories gathered so far are dropped, not returned as a partial list.
  if (!reader.read(path, 0) || (defaults != nullptr && !dirs.add_list(defaults)))
    return BuiltPathList{};
  return BuiltPathList{true, dirs.take()};
}

} // namespace vemi
