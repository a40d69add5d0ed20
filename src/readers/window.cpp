#include "readers/window.hpp"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace vemi::readers {

void ReadFailure::set(ReadStatus why, const char *format, ...) noexcept {
  if (failed())
    return;
  status = why;
  va_list args;
  va_start(args, format);
  std::vsnprintf(detail, sizeof detail, format, args);
  va_end(args);
}

bool Window::fill(std::uint64_t offset, std::size_t n, ReadFailure &failure) noexcept {
  // A chunk at least, so that walks in rising order (symbol tables,
  // strings) cost one read per chunk.
  const std::uint64_t rest = source_.size() - offset;
  std::size_t want = n > chunk_ ? n : chunk_;
  if (want > rest)
    want = static_cast<std::size_t>(rest);
  // What the source holds from its first read costs no read: take no more.
  if (const std::uint64_t head = source_.head_end(); offset < head && want > head - offset)
    want = n > head - offset ? n : static_cast<std::size_t>(head - offset);
  if (want > allocated_) {
    length_ = 0;
    buffer_.reset(static_cast<unsigned char *>(rt_malloc(want)));
    allocated_ = buffer_ ? want : 0;
    if (!buffer_) {
      failure.set(ReadStatus::no_memory, "no memory for a read buffer of %zu bytes", want);
      return false;
    }
  }
  long got = source_.read_at(offset, buffer_.get(), want);
  if (got < 0) {
    length_ = 0;
    failure.set(ReadStatus::unreadable, "the file could not be read at offset %llu",
                static_cast<unsigned long long>(offset));
    return false;
  }
  base_ = offset;
  length_ = static_cast<std::size_t>(got);
  if (length_ < n) {
    failure.set(ReadStatus::changed,
                "the file changed while it was read: it ends before "
                "offset %llu, where it was longer",
                static_cast<unsigned long long>(offset + n));
    return false;
  }
  return true;
}

const unsigned char *Window::get(std::uint64_t offset, std::size_t n,
                                 ReadFailure &failure) noexcept {
  if (n > capacity_ || !in_file(offset, n, source_.size())) {
    failure.set(ReadStatus::malformed, "a read of %zu bytes at offset %llu lies outside the file",
                n, static_cast<unsigned long long>(offset));
    return nullptr;
  }
  if (!(offset >= base_ && offset - base_ <= length_ && n <= length_ - (offset - base_)) &&
      !fill(offset, n, failure))
    return nullptr;
  return buffer_.get() + (offset - base_);
}

const char *Window::string(std::uint64_t table, std::uint64_t table_size, std::uint64_t offset,
                           ReadFailure &failure) noexcept {
  if (offset >= table_size) {
    failure.set(ReadStatus::malformed,
                "a string offset (%llu) lies past the end of its string table (%llu bytes)",
                static_cast<unsigned long long>(offset),
                static_cast<unsigned long long>(table_size));
    return nullptr;
  }
  const std::uint64_t start = table + offset;
  const std::uint64_t rest = table_size - offset;
  const std::size_t limit = rest < capacity_ ? static_cast<std::size_t>(rest) : capacity_;
  // From the window as it is, from a chunk read at the string, and only
  // for a string longer than that, from a read of all that it may span.
  const std::size_t first = limit < chunk_ ? limit : chunk_;
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (start >= base_ && start - base_ < length_) {
      const std::size_t there = length_ - static_cast<std::size_t>(start - base_);
      const std::size_t span = there < limit ? there : limit;
      const auto *text = reinterpret_cast<const char *>(buffer_.get() + (start - base_));
      if (std::memchr(text, '\0', span) != nullptr)
        return text;
      if (span == limit)
        break;
    }
    if (attempt < 2 && !fill(start, attempt == 0 ? first : limit, failure))
      return nullptr;
  }
  failure.set(ReadStatus::malformed, "the string at offset %llu of a string table does not end %s",
              static_cast<unsigned long long>(offset),
              limit == rest ? "inside the table" : "within the longest name read");
  return nullptr;
}

bool read_exact(ReadSource &source, std::uint64_t offset, void *buffer, std::size_t n,
                ReadFailure &failure) noexcept {
  if (!in_file(offset, n, source.size())) {
    failure.set(ReadStatus::malformed, "a read of %zu bytes at offset %llu lies outside the file",
                n, static_cast<unsigned long long>(offset));
    return false;
  }
  long got = source.read_at(offset, buffer, n);
  if (got < 0) {
    failure.set(ReadStatus::unreadable, "the file could not be read at offset %llu",
                static_cast<unsigned long long>(offset));
    return false;
  }
  if (static_cast<std::size_t>(got) != n) {
    failure.set(ReadStatus::changed,
                "the file changed while it was read: it ends before offset %llu, "
                "where it was longer",
                static_cast<unsigned long long>(offset + n));
    return false;
  }
  return true;
}

bool finish_reading(ReadSource &source, ReadFailure &failure) noexcept {
  if (failure.failed())
    return false;
  // What one read returned is one state of the file (a file that shrank
  // before it shows as a short read); from two reads on, the file must not
  // have changed between them.
  if (source.reads() > 1 && !source.unchanged()) {
    failure.set(ReadStatus::changed, "the file changed while it was read");
    return false;
  }
  return true;
}

} // namespace vemi::readers
