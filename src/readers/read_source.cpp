/*
 * Answers reads that fall inside the first 4096 bytes from one cached read and hands the rest to
 * the source's own functions, of which the in-memory ones are here.
 */
#include "readers/read_source.hpp"

#include <cstring>

namespace vemi::readers {

long ReadSource::read_at(std::uint64_t offset, void *buffer, std::size_t n) noexcept {
  // Tried once only: a failure leaves -1, and later reads go straight to the source.
  if (head_length_ == -2 && offset < head_capacity) {
    ++reads_;
    head_length_ = operations_->read_at(context_, 0, head_, head_capacity);
  }
  // With 4096 bytes held, 200 at offset 4000 do not fit the 96 left, so the whole request goes to
  // the source.
  if (head_length_ >= 0 && offset < static_cast<std::uint64_t>(head_length_) &&
      n <= static_cast<std::uint64_t>(head_length_) - offset) {
    std::memcpy(buffer, head_ + offset, n);
    return static_cast<long>(n);
  }
  ++reads_;
  return operations_->read_at(context_, offset, buffer, n);
}

const ReadSource::Operations FileSource::operations{FileSource::read, FileSource::same};

FileSource::FileSource() noexcept : ReadSource(operations, this, 0) {}

// The rest of FileSource is the host's: src/host/<family>/file_source.cpp.

long MemorySource::read(void *context, std::uint64_t offset, void *buffer, std::size_t n) noexcept {
  const auto *self = static_cast<MemorySource *>(context);
  // Also keeps the subtraction below from wrapping.
  if (offset >= self->size())
    return 0;
  const std::uint64_t available = self->size() - offset;
  // Short at the end: 4 bytes asked at offset 8 of 10 give 2.
  const std::size_t count = n < available ? n : static_cast<std::size_t>(available);
  std::memcpy(buffer, self->data_ + offset, count);
  return static_cast<long>(count);
}

} // namespace vemi::readers
