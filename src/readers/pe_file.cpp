/*
 * Reads a PE file's headers in a chain: open checks the DOS header, signature and COFF header,
 * then passes offsets on to the readers of the optional header and the section table. What they
 * store is what file_offset later uses to turn addresses into file offsets, so open must have
 * succeeded first. Ranges are checked against the file size before the reads, and a failed step
 * ends the chain with `failure` set.
 */
#include "readers/pe_file.hpp"

#include <cstring>

namespace vemi::readers {

namespace {

// The Windows loader takes no image of more sections.
constexpr std::uint32_t most_sections = 96;
constexpr std::size_t coff_header_size = 20, section_entry_size = 40;

} // namespace

// A source that is too short or cannot be read simply counts as no PE file; no failure is
// reported.
bool PeFile::looks_like_pe(ReadSource &source) noexcept {
  unsigned char magic[2];
  return source.size() >= 2 && source.read_at(0, magic, 2) == 2 && magic[0] == 'M' &&
         magic[1] == 'Z';
}

bool PeFile::open(ReadFailure &failure) noexcept {
  unsigned char dos[64];
  if (size() < sizeof dos) {
    failure.set(ReadStatus::malformed, "not a PE file: %llu bytes are too few",
                static_cast<unsigned long long>(size()));
    return false;
  }
  if (!read_exact(source_, 0, dos, sizeof dos, failure))
    return false;
  if (dos[0] != 'M' || dos[1] != 'Z') {
    failure.set(ReadStatus::malformed, "not a PE file: it does not begin with \"MZ\"");
    return false;
  }
  // The last four bytes of the 64-byte DOS header hold the offset of the PE header.
  const std::uint64_t pe_at = le32(dos + 0x3c);
  unsigned char header[4 + coff_header_size];
  // An offset from 4 to 63 is accepted: the PE header may overlap the DOS header, just not its
  // magic.
  if (pe_at < 4 || !in_file(pe_at, sizeof header, size())) {
    failure.set(ReadStatus::malformed, "the PE header (offset %llu) lies %s",
                static_cast<unsigned long long>(pe_at),
                pe_at < 4 ? "over the DOS header's magic" : "past the end of the file");
    return false;
  }
  if (!read_exact(source_, pe_at, header, sizeof header, failure))
    return false;
  if (std::memcmp(header, "PE\0\0", 4) != 0) {
    failure.set(ReadStatus::malformed,
                "not a PE file: no \"PE\" signature at offset %llu (an MS-DOS program?)",
                static_cast<unsigned long long>(pe_at));
    return false;
  }
  const unsigned char *coff = header + 4;
  machine_ = le16(coff);
  const std::uint32_t sections = le16(coff + 2);
  const std::uint32_t optional_size = le16(coff + 16);
  if (sections > most_sections) {
    failure.set(ReadStatus::malformed, "a PE file of %u sections, more than %u", sections,
                most_sections);
    return false;
  }

  // With pe_at 0x80 the optional header starts at 0x98, after 4 + 20 bytes; if it declares 240
  // bytes, the section table starts at 0x188. The declared size counts here, even where fewer
  // bytes are kept.
  const std::uint64_t optional_at = pe_at + sizeof header;
  return read_optional_header(optional_at, optional_size, failure) &&
         read_section_table(optional_at + optional_size, sections, failure);
}

// The optional header: its magic, the size of the headers and the data
// directories.
bool PeFile::read_optional_header(std::uint64_t optional_at, std::uint32_t optional_size,
                                  ReadFailure &failure) noexcept {
  if (optional_size < 2 || !in_file(optional_at, optional_size, size())) {
    failure.set(ReadStatus::malformed, "the optional header (%u bytes) %s", optional_size,
                optional_size < 2 ? "is missing" : "reaches past the end of the file");
    return false;
  }
  unsigned char optional[112 + 8 * max_directories];
  const std::size_t kept = optional_size < sizeof optional ? optional_size : sizeof optional;
  if (!read_exact(source_, optional_at, optional, kept, failure))
    return false;
  const std::uint32_t magic = le16(optional);
  if (magic != 0x10b && magic != 0x20b) {
    failure.set(ReadStatus::malformed, "a PE file of unknown optional header magic 0x%x", magic);
    return false;
  }
  is64_ = magic == 0x20b;
  // The count lies 16 bytes further on in PE32+, whose wider fields come before it. The length
  // check below also covers the read at offset 60.
  const std::size_t count_at = is64_ ? 108 : 92;
  if (kept < count_at + 4) {
    failure.set(ReadStatus::malformed, "the optional header (%u bytes) is too short for a %s file",
                optional_size, is64_ ? "PE32+" : "PE32");
    return false;
  }
  headers_size_ = le32(optional + 60);
  const std::uint64_t claimed = le32(optional + count_at);
  // Directories past the optional header's end, or past the sixteen that
  // exist, are not read.
  std::uint64_t count = (kept - (count_at + 4)) / 8;
  if (claimed < count)
    count = claimed;
  // This cap keeps the loop inside directories_: 240 bytes kept of a PE32 header have room for
  // (240 - 96) / 8 = 18 entries.
  if (count > max_directories)
    count = max_directories;
  directory_count_ = static_cast<std::size_t>(count);
  for (std::size_t i = 0; i < directory_count_; ++i) {
    directories_[i].rva = le32(optional + count_at + 4 + 8 * i);
    directories_[i].size = le32(optional + count_at + 8 + 8 * i);
  }
  return true;
}

bool PeFile::read_section_table(std::uint64_t table_at, std::uint32_t sections,
                                ReadFailure &failure) noexcept {
  if (!in_file(table_at, std::uint64_t{sections} * section_entry_size, size())) {
    failure.set(ReadStatus::malformed,
                "the section table (offset %llu, %u entries) reaches past the end of the file",
                static_cast<unsigned long long>(table_at), sections);
    return false;
  }
  if (sections == 0)
    return true;
  sections_.reset(static_cast<PeSection *>(rt_malloc(sections * sizeof(PeSection))));
  if (!sections_) {
    failure.set(ReadStatus::no_memory, "no memory for %u section headers", sections);
    return false;
  }
  Window window(source_, sections * section_entry_size, most_sections * section_entry_size);
  for (std::uint32_t i = 0; i < sections; ++i) {
    const unsigned char *p =
        window.get(table_at + i * section_entry_size, section_entry_size, failure);
    if (p == nullptr)
      return false;
    PeSection &s = sections_.get()[i];
    // A name of eight characters has no NUL in the file; the ninth byte makes it a string that
    // strcmp can take.
    std::memcpy(s.name, p, 8);
    s.name[8] = '\0';
    s.virtual_size = le32(p + 8);
    s.virtual_address = le32(p + 12);
    s.raw_size = le32(p + 16);
    s.raw_offset = le32(p + 20);
  }
  // Set only once every entry is filled, so that a read failing midway leaves no half-read table
  // visible.
  section_count_ = sections;
  return true;
}

// The first section in table order that covers the address decides; the headers are tried only
// when none does.
bool PeFile::file_offset(std::uint64_t rva, std::uint64_t &offset,
                         std::uint64_t &available) const noexcept {
  for (std::size_t i = 0; i < section_count_; ++i) {
    const PeSection &s = sections_.get()[i];
    // What the file holds of the section: its raw data, cut to its size in
    // memory where that is given.
    std::uint64_t span = s.raw_size;
    // Raw size 0x200 with virtual size 0x123 gives a span of 0x123, leaving out the padding. A
    // larger virtual size adds nothing, since the file does not hold those bytes.
    if (s.virtual_size != 0 && s.virtual_size < span)
      span = s.virtual_size;
    if (rva < s.virtual_address || rva - s.virtual_address >= span)
      continue;
    const std::uint64_t delta = rva - s.virtual_address;
    // The first test keeps the subtraction from wrapping; the second ensures that at least one
    // byte is available.
    if (s.raw_offset > size() || delta >= size() - s.raw_offset)
      return false;
    // For a section at address 0x1000 with raw offset 0x400 and span 0x200, rva 0x1010 gives
    // offset 0x410 and 0x1f0 bytes available, or fewer if the file ends sooner.
    offset = s.raw_offset + delta;
    const std::uint64_t in_section = span - delta;
    const std::uint64_t in_file_rest = size() - offset;
    available = in_section < in_file_rest ? in_section : in_file_rest;
    return true;
  }
  // The headers are mapped at the image base as they lie in the file.
  if (rva < headers_size_ && rva < size()) {
    offset = rva;
    const std::uint64_t in_headers = headers_size_ - rva;
    const std::uint64_t in_file_rest = size() - rva;
    available = in_headers < in_file_rest ? in_headers : in_file_rest;
    return true;
  }
  return false;
}

} // namespace vemi::readers
