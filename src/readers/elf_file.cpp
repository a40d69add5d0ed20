#include "readers/elf_file.hpp"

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

std::uint64_t ElfFile::u16(const unsigned char *p) const noexcept {
  return big_endian_ ? (std::uint64_t{p[0]} << 8 | p[1]) : (std::uint64_t{p[1]} << 8 | p[0]);
}

std::uint64_t ElfFile::u32(const unsigned char *p) const noexcept {
  std::uint64_t v = 0;
  for (int i = 0; i < 4; ++i)
    v = v << 8 | p[big_endian_ ? i : 3 - i];
  return v;
}

std::uint64_t ElfFile::u64(const unsigned char *p) const noexcept {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i)
    v = v << 8 | p[big_endian_ ? i : 7 - i];
  return v;
}

bool ElfFile::read_exact(std::uint64_t offset, void *buffer, std::size_t n,
                         ReadFailure &failure) noexcept {
  if (!in_file(offset, n, size())) {
    failure.set(ReadStatus::malformed, "a read of %zu bytes at offset %llu lies outside the file",
                n, static_cast<unsigned long long>(offset));
    return false;
  }
  long got = source_.read_at(offset, buffer, n);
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

bool ElfFile::open(ReadFailure &failure) noexcept {
  unsigned char header[64];
  if (size() < 16) {
    failure.set(ReadStatus::malformed, "not an ELF file: %llu bytes are too few",
                static_cast<unsigned long long>(size()));
    return false;
  }
  if (!read_exact(0, header, 16, failure))
    return false;
  if (std::memcmp(header,
                  "\x7f"
                  "ELF",
                  4) != 0) {
    failure.set(ReadStatus::malformed, "not an ELF file: it does not begin with the ELF magic");
    return false;
  }
  if (header[4] != 1 && header[4] != 2) {
    failure.set(ReadStatus::malformed, "an ELF file of unknown class %u", header[4]);
    return false;
  }
  if (header[5] != 1 && header[5] != 2) {
    failure.set(ReadStatus::malformed, "an ELF file of unknown byte order %u", header[5]);
    return false;
  }
  if (header[6] != 1) {
    failure.set(ReadStatus::malformed, "an ELF file of unknown version %u", header[6]);
    return false;
  }
  is64_ = header[4] == 2;
  big_endian_ = header[5] == 2;
  const std::size_t header_size = is64_ ? 64 : 52;
  if (size() < header_size) {
    failure.set(ReadStatus::malformed, "a truncated ELF file: its header needs %zu bytes",
                header_size);
    return false;
  }
  if (!read_exact(16, header + 16, header_size - 16, failure))
    return false;

  const std::uint64_t type = u16(header + 16);
  std::uint64_t phoff, phentsize, phnum;
  if (is64_) {
    phoff = u64(header + 32);
    shoff_ = u64(header + 40);
    phentsize = u16(header + 54);
    phnum = u16(header + 56);
    shentsize_ = u16(header + 58);
    shnum_ = u16(header + 60);
  } else {
    phoff = u32(header + 28);
    shoff_ = u32(header + 32);
    phentsize = u16(header + 42);
    phnum = u16(header + 44);
    shentsize_ = u16(header + 46);
    shnum_ = u16(header + 48);
  }
  if (type != 2 && type != 3) {
    failure.set(ReadStatus::malformed,
                "an ELF file of type %llu, neither a shared object nor an executable",
                static_cast<unsigned long long>(type));
    return false;
  }
  const std::size_t entry = is64_ ? 56 : 32;
  if (phnum == 0 || phnum == 0xffff) {
    failure.set(ReadStatus::malformed, "an ELF file with %s program headers",
                phnum == 0 ? "no" : "too many");
    return false;
  }
  if (phentsize < entry) {
    failure.set(ReadStatus::malformed, "program headers of %llu bytes, fewer than %zu",
                static_cast<unsigned long long>(phentsize), entry);
    return false;
  }
  if (phoff < header_size || !in_file(phoff, phnum * phentsize, size())) {
    failure.set(ReadStatus::malformed,
                "the program header table (offset %llu, %llu entries) lies %s",
                static_cast<unsigned long long>(phoff), static_cast<unsigned long long>(phnum),
                phoff < header_size ? "over the ELF header" : "past the end of the file");
    return false;
  }
  // Section headers are read only where the program headers say too little;
  // a table that does not fit is left unused.
  if (shentsize_ < (is64_ ? 64u : 40u) || !in_file(shoff_, shnum_ * shentsize_, size()) ||
      shoff_ < header_size)
    shnum_ = 0;

  segments_.reset(static_cast<Segment *>(rt_malloc(phnum * sizeof(Segment))));
  if (!segments_) {
    failure.set(ReadStatus::no_memory, "no memory for %llu program headers",
                static_cast<unsigned long long>(phnum));
    return false;
  }
  const std::uint64_t table_size = phnum * phentsize;
  Window window(source_, table_size < 64 * 1024 ? static_cast<std::size_t>(table_size) : 64 * 1024,
                64 * 1024);
  for (std::uint64_t i = 0; i < phnum; ++i) {
    const unsigned char *p = window.get(phoff + i * phentsize, entry, failure);
    if (p == nullptr)
      return false;
    Segment &s = segments_.get()[i];
    s.type = static_cast<std::uint32_t>(u32(p));
    if (is64_) {
      s.offset = u64(p + 8);
      s.vaddr = u64(p + 16);
      s.filesz = u64(p + 32);
      s.memsz = u64(p + 40);
      s.align = u64(p + 48);
    } else {
      s.offset = u32(p + 4);
      s.vaddr = u32(p + 8);
      s.filesz = u32(p + 16);
      s.memsz = u32(p + 20);
      s.align = u32(p + 28);
    }
  }
  segment_count_ = static_cast<std::size_t>(phnum);
  return true;
}

bool ElfFile::file_offset(std::uint64_t address, std::uint64_t &offset,
                          std::uint64_t &available) const noexcept {
  for (std::size_t i = 0; i < segment_count_; ++i) {
    const Segment &s = segments_.get()[i];
    if (s.type != pt_load || address < s.vaddr || address - s.vaddr >= s.filesz)
      continue;
    const std::uint64_t delta = address - s.vaddr;
    if (s.offset > size() || delta > size() - s.offset)
      continue;
    offset = s.offset + delta;
    const std::uint64_t in_segment = s.filesz - delta;
    const std::uint64_t in_file_rest = size() - offset;
    available = in_segment < in_file_rest ? in_segment : in_file_rest;
    return true;
  }
  return false;
}

bool ElfFile::finish(ReadFailure &failure) noexcept {
  if (failure.failed())
    return false;
  // What one read returned is one state of the file (a file that shrank
  // before it shows as a short read); from two reads on, the file must not
  // have changed between them.
  if (source_.reads() > 1 && !source_.unchanged()) {
    failure.set(ReadStatus::changed, "the file changed while it was read");
    return false;
  }
  return true;
}

} // namespace vemi::readers
