/*
 * Builds, walks and edits vectors of NUL-terminated strings packed into one buffer. Splitting
 * measures the text first and then fills a buffer of exactly that size, while inserting and
 * appending grow the existing one. Each stores the new pointer and size only once its allocation
 * has succeeded, which keeps the old vector intact on failure. Growing may move the buffer, so
 * entry pointers taken earlier must not be used afterwards.
 */
#include "location/argz.hpp"

#include <cerrno>
#include <cstring>

#include "foundation/alloc_seam.hpp"

namespace vemi {

int argz_create_sep(const char *string, int sep, Argz &argz) noexcept {
  const char separator = static_cast<char>(sep);
  // One byte per character of a non-empty field, plus one NUL per field.
  std::size_t size = 0;
  // Must count by the same test as the copying loop below: "a::b:" split at ':' gives 4 bytes, "a"
  // and "b" with a NUL each.
  for (const char *p = string; *p != '\0'; ++p) {
    if (*p != separator) {
      ++size;
      if (p[1] == '\0' || p[1] == separator)
        ++size;
    }
  }
  if (size == 0) {
    argz = Argz();
    return 0;
  }
  char *buffer = static_cast<char *>(rt_malloc(size));
  if (buffer == nullptr)
    return ENOMEM;
  char *out = buffer;
  for (const char *p = string; *p != '\0'; ++p) {
    if (*p != separator) {
      *out++ = *p;
      if (p[1] == '\0' || p[1] == separator)
        *out++ = '\0';
    }
  }
  // Freed only now, so `string` may even lie in the old vector.
  rt_free(argz.data_);
  argz.data_ = buffer;
  argz.size_ = size;
  return 0;
}

char *argz_next(const char *argz, std::size_t argz_len, const char *entry) noexcept {
  if (entry == nullptr)
    return argz_len > 0 ? const_cast<char *>(argz) : nullptr;
  const char *end = argz + argz_len;
  // In the 4 bytes of "a", "b", the step from offset 0 lands on 2, and from 2 on 4, the end.
  entry += std::strlen(entry) + 1;
  return entry < end ? const_cast<char *>(entry) : nullptr;
}

char *Argz::next(const char *entry) const noexcept { return argz_next(data_, size_, entry); }

int argz_insert(Argz &argz, char *before, const char *entry) noexcept {
  if (before == nullptr)
    return argz_append(argz, entry, std::strlen(entry) + 1);
  char *start = argz.data_;
  if (start == nullptr || before < start || before >= start + argz.size_)
    return EINVAL;
  while (before > start && before[-1] != '\0')
    --before;
  // Kept as an offset because the reallocation may leave `before` dangling.
  const std::size_t offset = static_cast<std::size_t>(before - start);
  const std::size_t entry_size = std::strlen(entry) + 1;
  char *grown = static_cast<char *>(rt_realloc(start, argz.size_ + entry_size));
  if (grown == nullptr)
    return ENOMEM;
  // The ranges can overlap, hence memmove. Inserting "x" at offset 2 of 4 bytes shifts 2 bytes to
  // offset 4.
  std::memmove(grown + offset + entry_size, grown + offset, argz.size_ - offset);
  std::memcpy(grown + offset, entry, entry_size);
  argz.data_ = grown;
  argz.size_ += entry_size;
  return 0;
}

int argz_append(Argz &argz, const char *buf, std::size_t buf_len) noexcept {
  if (buf_len == 0)
    return 0;
  char *grown = static_cast<char *>(rt_realloc(argz.data_, argz.size_ + buf_len));
  if (grown == nullptr)
    return ENOMEM;
  std::memcpy(grown + argz.size_, buf, buf_len);
  argz.data_ = grown;
  argz.size_ += buf_len;
  return 0;
}

void argz_stringify(Argz &argz, int sep) noexcept {
  // Every NUL but the last becomes the separator.
  char *data = argz.data();
  // Written as `i + 1 < size` so that an empty vector does not wrap below zero.
  for (std::size_t i = 0; i + 1 < argz.size(); ++i)
    if (data[i] == '\0')
      data[i] = static_cast<char>(sep);
}

} // namespace vemi
