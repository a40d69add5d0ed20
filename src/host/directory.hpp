// Reading the names a directory holds.
#pragma once

#if !defined(_WIN32)
#include <dirent.h>
#endif

namespace vemi {

// The entries of one directory, read once from first to last; closed when
// the object goes. Names are UTF-8; an entry whose name the host cannot give
// in UTF-8 is passed over.
class HostDirectory {
public:
  explicit HostDirectory(const char *name) noexcept;
  ~HostDirectory();
  HostDirectory(const HostDirectory &) = delete;
  HostDirectory &operator=(const HostDirectory &) = delete;

  // False when the directory could not be opened.
  explicit operator bool() const noexcept;
  // The name of the next entry, valid until the next call; null at the end.
  const char *next() noexcept;

private:
#if defined(_WIN32)
  struct Search;
  Search *search_;
#else
  DIR *dir_;
#endif
};

#if !defined(_WIN32)
inline HostDirectory::HostDirectory(const char *name) noexcept : dir_(opendir(name)) {}
inline HostDirectory::~HostDirectory() {
  if (dir_ != nullptr)
    closedir(dir_);
}
inline HostDirectory::operator bool() const noexcept { return dir_ != nullptr; }
inline const char *HostDirectory::next() noexcept {
  const dirent *entry = readdir(dir_);
  return entry != nullptr ? entry->d_name : nullptr;
}
#endif

} // namespace vemi
