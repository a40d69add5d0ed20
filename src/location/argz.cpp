#include "location/argz.hpp"

#include <cerrno>
#include <cstring>

#include "foundation/alloc_seam.hpp"

namespace vemi {

int argz_create_sep(const char *string, int sep, char **argz, std::size_t *argz_len) noexcept {
  const char separator = static_cast<char>(sep);
  // One byte per character of a non-empty field, plus one NUL per field.
  std::size_t size = 0;
  for (const char *p = string; *p != '\0'; ++p) {
    if (*p != separator) {
      ++size;
      if (p[1] == '\0' || p[1] == separator)
        ++size;
    }
  }
  if (size == 0) {
    *argz = nullptr;
    *argz_len = 0;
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
  *argz = buffer;
  *argz_len = size;
  return 0;
}

char *argz_next(const char *argz, std::size_t argz_len, const char *entry) noexcept {
  if (entry == nullptr)
    return argz_len > 0 ? const_cast<char *>(argz) : nullptr;
  const char *end = argz + argz_len;
  entry += std::strlen(entry) + 1;
  return entry < end ? const_cast<char *>(entry) : nullptr;
}

int argz_insert(char **argz, std::size_t *argz_len, char *before, const char *entry) noexcept {
  if (before == nullptr)
    return argz_append(argz, argz_len, entry, std::strlen(entry) + 1);
  char *start = *argz;
  if (start == nullptr || before < start || before >= start + *argz_len)
    return EINVAL;
  while (before > start && before[-1] != '\0')
    --before;
  const std::size_t offset = static_cast<std::size_t>(before - start);
  const std::size_t entry_size = std::strlen(entry) + 1;
  char *grown = static_cast<char *>(rt_realloc(start, *argz_len + entry_size));
  if (grown == nullptr)
    return ENOMEM;
  std::memmove(grown + offset + entry_size, grown + offset, *argz_len - offset);
  std::memcpy(grown + offset, entry, entry_size);
  *argz = grown;
  *argz_len += entry_size;
  return 0;
}

int argz_append(char **argz, std::size_t *argz_len, const char *buf, std::size_t buf_len) noexcept {
  if (buf_len == 0)
    return 0;
  char *grown = static_cast<char *>(rt_realloc(*argz, *argz_len + buf_len));
  if (grown == nullptr)
    return ENOMEM;
  std::memcpy(grown + *argz_len, buf, buf_len);
  *argz = grown;
  *argz_len += buf_len;
  return 0;
}

void argz_stringify(char *argz, std::size_t argz_len, int sep) noexcept {
  // Every NUL but the last becomes the separator.
  for (std::size_t i = 0; i + 1 < argz_len; ++i)
    if (argz[i] == '\0')
      argz[i] = static_cast<char>(sep);
}

} // namespace vemi
