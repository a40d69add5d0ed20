#include "location/enumeration.hpp"

#include <algorithm>
#include <cstring>

#include "foundation/assert.hpp"
#include "foundation/error.hpp"
#include "foundation/memory.hpp"
#include "host/directory.hpp"
#include "host/paths.hpp"
#include "location/dir_search.hpp"
#include "state.hpp"

namespace vemi {
namespace {

// Compares as strcmp does, with the bytes folded as file names fold.
int folded_compare(const char *a, const char *b) noexcept {
  for (;; ++a, ++b) {
    const auto x = static_cast<unsigned char>(folded_name_byte(*a));
    const auto y = static_cast<unsigned char>(folded_name_byte(*b));
    if (x != y || x == 0)
      return x < y ? -1 : (x > y ? 1 : 0);
  }
}

bool is_version_char(char c) noexcept { return c == '.' || (c >= '0' && c <= '9'); }

// The last '.' among name[1] .. name[end - 1], or `end` when there is none.
std::size_t last_dot_before(const char *name, std::size_t end) noexcept {
  for (std::size_t i = end; i > 1; --i)
    if (name[i - 1] == '.')
      return i - 1;
  return end;
}

// The stems of one directory, laid end to end with their NULs in one buffer
// that grows by doubling, and the offset of each in a second one. Sorting the
// offsets orders the reported names: they all share the directory prefix.
class StemList {
public:
  // False when out of memory (the error is set).
  bool add(const char *stem, std::size_t length) noexcept {
    if (count_ == offsets_capacity_) {
      const std::size_t capacity = offsets_capacity_ == 0 ? 256 : 2 * offsets_capacity_;
      auto *grown =
          static_cast<std::size_t *>(rt_realloc(offsets_.get(), capacity * sizeof(std::size_t)));
      if (grown == nullptr) {
        set_error(QX_ERROR_NO_MEMORY);
        return false;
      }
      (void)offsets_.release();
      offsets_.reset(grown);
      offsets_capacity_ = capacity;
    }
    if (text_length_ + length + 1 > text_capacity_) {
      std::size_t capacity = text_capacity_ == 0 ? 4096 : 2 * text_capacity_;
      while (capacity < text_length_ + length + 1)
        capacity *= 2;
      // Like the growth of a sorted list, through the runtime allocator:
      // out of memory is an error return, also before start-up.
      auto *grown = static_cast<char *>(rt_realloc(text_.get(), capacity));
      if (grown == nullptr) {
        set_error(QX_ERROR_NO_MEMORY);
        return false;
      }
      (void)text_.release();
      text_.reset(grown);
      text_capacity_ = capacity;
    }
    std::memcpy(text_.get() + text_length_, stem, length);
    text_.get()[text_length_ + length] = '\0';
    offsets_.get()[count_++] = text_length_;
    text_length_ += length + 1;
    longest_ = std::max(longest_, length);
    return true;
  }

  // In strcmp order; where names compare without regard to case, the
  // spellings of one name next to each other, in strcmp order among them.
  void sort() noexcept {
    const char *text = text_.get();
    if constexpr (host_names_ignore_case)
      std::sort(offsets_.get(), offsets_.get() + count_, [text](std::size_t a, std::size_t b) {
        const int folded = folded_compare(text + a, text + b);
        return folded != 0 ? folded < 0 : std::strcmp(text + a, text + b) < 0;
      });
    else
      std::sort(offsets_.get(), offsets_.get() + count_, [text](std::size_t a, std::size_t b) {
        return std::strcmp(text + a, text + b) < 0;
      });
  }

  std::size_t count() const noexcept { return count_; }
  std::size_t longest() const noexcept { return longest_; }
  const char *operator[](std::size_t i) const noexcept { return text_.get() + offsets_.get()[i]; }

private:
  owned<char> text_;
  owned<std::size_t> offsets_;
  std::size_t text_length_ = 0, text_capacity_ = 0;
  std::size_t count_ = 0, offsets_capacity_ = 0;
  std::size_t longest_ = 0;
};

} // namespace

std::size_t module_stem_length(const char *name, std::size_t len) noexcept {
  // A trailing run of '.' and digits, never reaching back to position 0.
  std::size_t run = len;
  while (run > 1 && is_version_char(name[run - 1]))
    --run;
  if (run < len && name[run] == '.')
    return last_dot_before(name, run); // a version suffix, then one extension
  return last_dot_before(name, len);   // a run that begins with a digit stays
}

int enumerate_dir(char *dirnam, report_fn report) noexcept {
  VEMI_ASSERT_TEXT(dirnam && *dirnam, "dirnam && *dirnam");
  const std::size_t dir_len = std::strlen(dirnam);
  // The normal form ends a directory with a separator only where that is its
  // root ("C:\\").
  const bool separated = !separator_goes_after(dirnam, dir_len);
  VEMI_ASSERT_TEXT(!separated || host_path_rules.windows, "dirnam[QX_STRLEN(dirnam) -1] != '/'");

  // The whole directory is read, and the stream closed, before anything is
  // reported. Out of memory on the way: the directory reports nothing.
  StemList stems;
  {
    HostDirectory dir(dirnam);
    if (!dir)
      return 0;
    while (const char *name = dir.next()) {
      if (name[0] == '.')
        continue;
      if (!stems.add(name, module_stem_length(name, std::strlen(name))))
        return 0;
    }
  }
  if (stems.count() == 0)
    return 0;
  stems.sort();

  owned_str reported(static_cast<char *>(qx__malloc(dir_len + 1 + stems.longest() + 1)));
  if (!reported)
    return 0;
  std::memcpy(reported.get(), dirnam, dir_len);
  char *stem_out = reported.get() + dir_len;
  if (!separated)
    *stem_out++ = QX_DIRSEP_CHAR;
  for (std::size_t i = 0; i < stems.count(); ++i) {
    const char *stem = stems[i];
    if (i > 0 && same_file_name(stem, stems[i - 1]))
      continue;
    std::memcpy(stem_out, stem, std::strlen(stem) + 1);
    if (const int result = report(reported.get()); result != 0)
      return result;
  }
  return 0;
}

} // namespace vemi

extern "C" {

int qx_dlforeachfile(const char *search_path, int (*func)(const char *filename, void *data),
                     void *data) {
  vemi::ApiLock lock;
  VEMI_ASSERT(func);
  const auto report = [func, data](const char *filename) { return func(filename, data); };
  const auto list_dir = [&report](char *dir) { return vemi::enumerate_dir(dir, report); };
  if (search_path != nullptr)
    return vemi::foreach_dirinpath(search_path, nullptr, list_dir);
  // Every list of the standard order, set or not: a missing one leaves
  // "file not found" pending and adds nothing.
  for (int i = 0; i < vemi::search_list_count; ++i)
    if (const int result = vemi::foreach_dirinpath(vemi::search_list(i), nullptr, list_dir);
        result != 0)
      return result;
  return 0;
}

} // extern "C"
