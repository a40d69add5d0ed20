// argz vectors: NUL-terminated entries laid end to end in one heap buffer,
// with its total length; the empty vector is a null buffer of length 0.
// The library's own implementation over the allocation seam (the runtime
// allocator, not the memory helpers): failures are reported as ENOMEM.
#pragma once

#include <cstddef>

#include "foundation/alloc_seam.hpp"

namespace vemi {

// A vector and the owner of its buffer, which goes back through the seam
// (rt_free) when the owner goes.
class Argz {
public:
  Argz() noexcept = default;
  Argz(Argz &&other) noexcept : data_(other.data_), size_(other.size_) {
    other.data_ = nullptr;
    other.size_ = 0;
  }
  Argz &operator=(Argz &&other) noexcept {
    if (this != &other) {
      rt_free(data_);
      data_ = other.data_;
      size_ = other.size_;
      other.data_ = nullptr;
      other.size_ = 0;
    }
    return *this;
  }
  Argz(const Argz &) = delete;
  Argz &operator=(const Argz &) = delete;
  ~Argz() { rt_free(data_); }

  char *data() const noexcept { return data_; }
  std::size_t size() const noexcept { return size_; }
  // The entry after `entry`, or the first entry for a null `entry`; null at the end.
  char *next(const char *entry) const noexcept;
  // Hands the buffer over (the caller frees it with rt_free), leaving the
  // empty vector.
  char *release() noexcept {
    char *data = data_;
    data_ = nullptr;
    size_ = 0;
    return data;
  }

private:
  friend int argz_create_sep(const char *string, int sep, Argz &argz) noexcept;
  friend int argz_insert(Argz &argz, char *before, const char *entry) noexcept;
  friend int argz_append(Argz &argz, const char *buf, std::size_t buf_len) noexcept;

  char *data_ = nullptr;
  std::size_t size_ = 0;
};

// Splits `string` at `sep` into `argz` (its old vector goes). Empty fields
// give no entry, so the empty string (or one made only of separators) gives
// the empty vector. Returns 0 or an errno value; `argz` is unchanged on failure.
int argz_create_sep(const char *string, int sep, Argz &argz) noexcept;
// The entry after `entry`, or the first entry for a null `entry`; null at the end.
char *argz_next(const char *argz, std::size_t argz_len, const char *entry) noexcept;
// Inserts a copy of `entry` in front of the entry that contains `before`.
// A null `before` appends. Returns 0 or an errno value; the vector is unchanged on failure.
int argz_insert(Argz &argz, char *before, const char *entry) noexcept;
// Appends `buf_len` bytes (whole entries with their NULs). Returns 0 or an errno value.
int argz_append(Argz &argz, const char *buf, std::size_t buf_len) noexcept;
// Turns the vector back into one string, `sep` between the entries.
void argz_stringify(Argz &argz, int sep) noexcept;

} // namespace vemi
