// A directory's entries on Windows: FindFirstFileW and FindNextFileW over
// "directory\*", each name converted to UTF-8. Opening one takes memory:
// without it the directory is not opened, and "not enough memory" is set.
#include "host/directory.hpp"

#include <windows.h>

#include <cstring>
#include <new>

#include "foundation/alloc_seam.hpp"
#include "foundation/error.hpp"
#include "foundation/memory.hpp"
#include "host/paths.hpp"
#include "host/windows/wide.hpp"

namespace vemi {
namespace {

// Out of memory: the error is set, as the allocation hook would.
void no_memory() noexcept { set_error(QX_ERROR_NO_MEMORY); }

} // namespace

struct HostDirectory::Search {
  HANDLE find = INVALID_HANDLE_VALUE;
  bool have_entry = false; // the entry in `data` is not yet given out
  WIN32_FIND_DATAW data{};
  // The UTF-8 name last given out: a unit of UTF-16 takes at most three
  // bytes, so that no name needs memory of its own.
  char name[3 * MAX_PATH + 1];
};

HostDirectory::HostDirectory(const char *name) noexcept : search_(nullptr) {
  const std::size_t length = std::strlen(name);
  owned_str pattern(static_cast<char *>(rt_malloc(length + 3)));
  if (!pattern) {
    no_memory();
    return;
  }
  std::memcpy(pattern.get(), name, length);
  std::size_t end = length;
  if (separator_goes_after(name, length))
    pattern.get()[end++] = '\\';
  pattern.get()[end++] = '*';
  pattern.get()[end] = '\0';
  WideText wide(to_wide(pattern.get()));
  if (!wide) {
    if (is_utf8(pattern.get()))
      no_memory();
    return;
  }
  auto *search = static_cast<Search *>(rt_malloc(sizeof(Search)));
  if (search == nullptr) {
    no_memory();
    return;
  }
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
  rt_free(search_);
}

HostDirectory::operator bool() const noexcept { return search_ != nullptr; }

const char *HostDirectory::next() noexcept {
  for (;;) {
    if (!search_->have_entry && !FindNextFileW(search_->find, &search_->data))
      return nullptr;
    search_->have_entry = false;
    // A name that is not valid UTF-16 is passed over.
    const int bytes =
        WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, search_->data.cFileName, -1,
                            search_->name, sizeof search_->name, nullptr, nullptr);
    if (bytes > 0)
      return search_->name;
  }
}

} // namespace vemi
