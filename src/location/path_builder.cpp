/*
 * Builds a separator-joined, NUL-terminated list in one heap buffer. Each new directory is
 * compared with the text already written, so no separate index is kept. add_list() feeds add() one
 * field at a time, and take() hands over the buffer.
 */
#include "location/path_builder.hpp"

#include <cstring>

#include "foundation/alloc_seam.hpp"
#include "vemi.h"

namespace vemi {

bool PathBuilder::contains(std::string_view dir) const noexcept {
  std::string_view rest(text_.get() != nullptr ? text_.get() : "", length_);
  while (!rest.empty()) {
    const std::size_t end = rest.find(QX_PATHSEP_CHAR);
    if (rest.substr(0, end) == dir)
      return true;
    if (end == std::string_view::npos)
      break;
    rest.remove_prefix(end + 1);
  }
  return false;
}

bool PathBuilder::add(std::string_view dir) noexcept {
  if (dir.empty() || contains(dir))
    return true;
  // Counts a separator unless the list is empty, and the NUL: adding "/b" to "/a" needs 2 + 1 + 2
  // + 1 = 6 bytes.
  const std::size_t needed = length_ + (length_ > 0 ? 1 : 0) + dir.size() + 1;
  if (needed > capacity_) {
    std::size_t grown = capacity_ > 0 ? capacity_ : 64;
    while (grown < needed)
      grown *= 2;
    // The reallocation disposes of the old block, so text_ must release it before taking the new
    // pointer, or it would be freed twice.
    auto *bigger = static_cast<char *>(rt_realloc(text_.get(), grown));
    if (bigger == nullptr)
      return false;
    (void)text_.release();
    text_.reset(bigger);
    capacity_ = grown;
  }
  char *out = text_.get();
  if (length_ > 0)
    out[length_++] = QX_PATHSEP_CHAR;
  std::memcpy(out + length_, dir.data(), dir.size());
  length_ += dir.size();
  out[length_] = '\0';
  return true;
}

bool PathBuilder::add_list(std::string_view list) noexcept {
  while (!list.empty()) {
    const std::size_t end = list.find(QX_PATHSEP_CHAR);
    if (!add(list.substr(0, end)))
      return false;
    if (end == std::string_view::npos)
      break;
    list.remove_prefix(end + 1);
  }
  return true;
}

owned_str PathBuilder::take() noexcept {
  if (length_ == 0)
    return owned_str();
  // The capacity must go with the buffer, or the next add() would skip allocating and write
  // through null.
  length_ = capacity_ = 0;
  return static_cast<owned_str &&>(text_);
}

} // namespace vemi
