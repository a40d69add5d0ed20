// A directory's entries on Windows: FindFirstFileW and FindNextFileW over
// "directory\*", each name converted to UTF-8.
#include "host/directory.hpp"

#include <windows.h>

#include <cstring>
#include <cwchar>
#include <new>

#include "foundation/alloc_seam.hpp"
#include "foundation/memory.hpp"
#include "host/paths.hpp"
#include "host/windows/wide.hpp"

namespace vemi {

struct HostDirectory::Search {
  HANDLE find = INVALID_HANDLE_VALUE;
  bool have_entry = false; // the entry in `data` is not yet given out
  WIN32_FIND_DATAW data{};
  char *name = nullptr; // the UTF-8 name last given out
};

HostDirectory::HostDirectory(const char *name) noexcept : search_(nullptr) {
  const std::size_t length = std::strlen(name);
  owned_str pattern(static_cast<char *>(rt_malloc(length + 3)));
  if (!pattern)
    return;
  std::memcpy(pattern.get(), name, length);
  std::size_t end = length;
  if (separator_goes_after(name, length))
    pattern.get()[end++] = '\\';
  pattern.get()[end++] = '*';
  pattern.get()[end] = '\0';
  WideText wide(to_wide(pattern.get()));
  if (!wide)
    return;
  auto *search = static_cast<Search *>(rt_malloc(sizeof(Search)));
  if (search == nullptr)
    return;
  new (search) Search{};
  search->find = FindFirstFileExW(wide.get(), FindExInfoBasic, &search->data, FindExSearchNameMatch,
                                  nullptr, 0);
  if (search->find == INVALID_HANDLE_VALUE) {
    rt_free(search);
    return;
  }
  search->have_entry = true;
  search_ = search;
}

HostDirectory::~HostDirectory() {
  if (search_ == nullptr)
    return;
  FindClose(search_->find);
  rt_free(search_->name);
  rt_free(search_);
}

HostDirectory::operator bool() const noexcept { return search_ != nullptr; }

const char *HostDirectory::next() noexcept {
  for (;;) {
    if (!search_->have_entry && !FindNextFileW(search_->find, &search_->data))
      return nullptr;
    search_->have_entry = false;
    rt_free(search_->name);
    search_->name = to_utf8(search_->data.cFileName, std::wcslen(search_->data.cFileName));
    // A name that is not valid UTF-16 (or no memory for it) is passed over.
    if (search_->name != nullptr)
      return search_->name;
  }
}

} // namespace vemi
