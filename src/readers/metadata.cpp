/*
 * Packs each pair into one heap block, which the walk in each_pair later splits again by string
 * length alone; so neither a key nor a value may contain a NUL.
 */
#include "readers/metadata.hpp"

#include <cstring>

namespace vemi::readers {

bool Metadata::add(const char *key, std::size_t key_length, const char *value,
                   std::size_t value_length) noexcept {
  const std::size_t need = key_length + value_length + 2;
  // With 250 of 256 bytes used, a need of 20 exceeds the 6 left and the capacity doubles to 512.
  if (need > capacity_ - used_) {
    std::size_t capacity = capacity_ == 0 ? 256 : capacity_;
    while (capacity - used_ < need)
      capacity *= 2;
    auto *grown = static_cast<char *>(rt_realloc(blob_.get(), capacity));
    if (grown == nullptr)
      return false;
    static_cast<void>(blob_.release()); // rt_realloc took the old block over
    blob_.reset(grown);
    capacity_ = capacity;
  }
  char *p = blob_.get() + used_;
  std::memcpy(p, key, key_length);
  p[key_length] = '\0';
  std::memcpy(p + key_length + 1, value, value_length);
  p[key_length + 1 + value_length] = '\0';
  used_ += need;
  ++count_;
  return true;
}

void Metadata::clear() noexcept {
  blob_.reset();
  used_ = capacity_ = count_ = 0;
}

} // namespace vemi::readers
