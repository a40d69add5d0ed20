/*
 * Walks the notes of an ELF file and collects the key and value pairs that belong to one module.
 * read_metadata_notes picks the note segments, checks that each lies in the file and hands it as a
 * NoteArea to read_notes, which steps from note to note. Both share one Window for their reads,
 * and pairs go straight into the caller's Metadata, so those found before a failure have already
 * been added. The check for a file that changed comes last, after all notes are read.
 */
#include "readers/elf_notes.hpp"

#include <cstring>

namespace vemi::readers {

namespace {

// `alignment` must be a power of two. With 4, 17 becomes 20 and 16 stays 16.
std::uint64_t align_up(std::uint64_t value, std::uint64_t alignment) noexcept {
  return (value + alignment - 1) & ~(alignment - 1);
}

// Takes the byte order as an argument since a NoteArea may come from a file that is not ELF.
std::uint64_t u32_of(const unsigned char *p, bool big_endian) noexcept {
  std::uint64_t v = 0;
  for (int i = 0; i < 4; ++i)
    v = v << 8 | p[big_endian ? i : 3 - i];
  return v;
}

// True when the `n` bytes at `offset` are all zero.
bool all_zero(Window &window, std::uint64_t offset, std::size_t n, ReadFailure &failure) noexcept {
  // False also stands for a failed read, so the caller has to look at `failure` to tell the two
  // apart.
  const unsigned char *p = window.get(offset, n, failure);
  if (p == nullptr)
    return false;
  for (std::size_t i = 0; i < n; ++i)
    if (p[i] != 0)
      return false;
  return true;
}

} // namespace

bool read_notes(Window &window, const NoteArea &area, const char *module_name, Metadata &out,
                ReadFailure &failure) noexcept {
  const std::uint64_t alignment = area.alignment == 8 ? 8 : 4;
  // The sum relies on the caller having checked that the area lies in the file.
  const std::uint64_t end = area.offset + area.size;
  const std::size_t module_length = std::strlen(module_name);
  std::uint64_t pos = area.offset;
  while (pos < end) {
    // Fewer than 12 bytes cannot hold the three 32-bit words of a note header.
    if (end - pos < 12) {
      if (area.zero_padded && all_zero(window, pos, static_cast<std::size_t>(end - pos), failure))
        break;
      if (failure.failed())
        return false;
      failure.set(ReadStatus::malformed,
                  "a note header at offset %llu is cut off by the end of its segment",
                  static_cast<unsigned long long>(pos));
      return false;
    }
    const unsigned char *header = window.get(pos, 12, failure);
    if (header == nullptr)
      return false;
    const std::uint64_t name_size = u32_of(header, area.big_endian);
    const std::uint64_t desc_size = u32_of(header + 4, area.big_endian);
    const std::uint64_t type = u32_of(header + 8, area.big_endian);
    const std::uint64_t name_at = pos + 12;
    // The description starts at the next aligned place after the name
    // (for notes of 8-byte alignment, the header is not padded).
    const std::uint64_t desc_at = pos + align_up(12 + name_size, alignment);
    // The first test keeps end - desc_at from wrapping. The sizes are 32-bit values, so the 64-bit
    // sums above cannot overflow. A description may end exactly at `end`.
    if (desc_at > end || desc_size > end - desc_at) {
      failure.set(ReadStatus::malformed,
                  "the note at offset %llu (name %llu bytes, description %llu bytes) reaches "
                  "past the end of its segment",
                  static_cast<unsigned long long>(pos), static_cast<unsigned long long>(name_size),
                  static_cast<unsigned long long>(desc_size));
      return false;
    }
    // The owner's size includes its NUL, so it is 5 for "vemi". Notes of other owners or types are
    // stepped over without reading their name.
    if (name_size == sizeof metadata_note_owner && type == metadata_note_type) {
      const unsigned char *owner = window.get(name_at, name_size, failure);
      if (owner == nullptr)
        return false;
      if (std::memcmp(owner, metadata_note_owner, sizeof metadata_note_owner) == 0) {
        // Tested before the description is asked for, because the window made below allows little
        // more than longest_note.
        if (desc_size > longest_note) {
          failure.set(ReadStatus::malformed,
                      "a metadata note at offset %llu is %llu bytes long, more than %zu",
                      static_cast<unsigned long long>(pos),
                      static_cast<unsigned long long>(desc_size), longest_note);
          return false;
        }
        const auto *desc = reinterpret_cast<const char *>(window.get(desc_at, desc_size, failure));
        if (desc == nullptr)
          return false;
        // Exactly three strings, the last one ending the description.
        const auto size = static_cast<std::size_t>(desc_size);
        // For "m\0k\0v\0", 6 bytes, end_module is at 1, key at 2, end_key at 3, value at 4 and
        // end_value at 5, the last byte. Each step yields null once an earlier one did, so a
        // single test at the end covers them all.
        const char *end_module =
            size > 0 ? static_cast<const char *>(std::memchr(desc, '\0', size)) : nullptr;
        const char *key = end_module != nullptr ? end_module + 1 : nullptr;
        const char *end_key = key != nullptr
                                  ? static_cast<const char *>(std::memchr(
                                        key, '\0', size - static_cast<std::size_t>(key - desc)))
                                  : nullptr;
        const char *value = end_key != nullptr ? end_key + 1 : nullptr;
        const char *end_value =
            value != nullptr && value < desc + size
                ? static_cast<const char *>(
                      std::memchr(value, '\0', size - static_cast<std::size_t>(value - desc)))
                : nullptr;
        // An empty value is allowed, an empty key is not. A further NUL inside the value puts
        // end_value before the last byte and is refused. Notes of other modules are held to the
        // same form.
        if (end_value == nullptr || end_value != desc + size - 1 || key == end_key) {
          failure.set(ReadStatus::malformed,
                      "the metadata note at offset %llu is malformed: it holds no module, key "
                      "and value",
                      static_cast<unsigned long long>(pos));
          return false;
        }
        // Equal lengths are required first, so a module name that is only a prefix does not match
        // and memcmp stays inside the description.
        if (static_cast<std::size_t>(end_module - desc) == module_length &&
            std::memcmp(desc, module_name, module_length) == 0 &&
            !out.add(key, static_cast<std::size_t>(end_key - key), value,
                     static_cast<std::size_t>(end_value - value))) {
          failure.set(ReadStatus::no_memory, "no memory for the module's metadata");
          return false;
        }
      }
    }
    // With 4-byte alignment, the 5-byte owner puts the description at 20; 10 bytes of it end at
    // 30, and the next note starts at 32. Missing padding after the last note only takes pos past
    // `end`, which ends the loop.
    pos = pos + align_up(desc_at - pos + desc_size, alignment);
    if (pos < desc_at) // wrapped around
      break;
  }
  return true;
}

bool read_metadata_notes(ElfFile &elf, const char *module_name, Metadata &out,
                         ReadFailure &failure) noexcept {
  Window window(elf.source(), 4096, longest_note + 64);
  for (std::size_t i = 0; i < elf.segment_count(); ++i) {
    const Segment &segment = elf.segment(i);
    if (segment.type != pt_note)
      continue;
    if (!in_file(segment.offset, segment.filesz, elf.size())) {
      failure.set(ReadStatus::malformed,
                  "a note segment (offset %llu, %llu bytes) lies past the end of the file",
                  static_cast<unsigned long long>(segment.offset),
                  static_cast<unsigned long long>(segment.filesz));
      return false;
    }
    // A segment over the same bytes as an earlier one holds the same notes.
    bool seen = false;
    // The ranges exclude their ends, so segments that merely touch are both read. Earlier note
    // segments have passed in_file by now. Reading the same notes twice would add their pairs
    // twice.
    for (std::size_t j = 0; j < i && !seen; ++j) {
      const Segment &other = elf.segment(j);
      seen = other.type == pt_note && segment.offset < other.offset + other.filesz &&
             other.offset < segment.offset + segment.filesz;
    }
    // With zero_padded false, leftover bytes too short for a header make the segment malformed,
    // even if they are zero.
    const NoteArea area{segment.offset, segment.filesz, segment.align, elf.big_endian(), false};
    if (!seen && !read_notes(window, area, module_name, out, failure))
      return false;
  }
  return elf.finish(failure);
}

} // namespace vemi::readers
