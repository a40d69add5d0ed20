// Writes small ELF shared objects of either class and byte order, with
// dynamic symbols, versions, a hash table and notes, for the readers' tests
// and the fuzz corpus. Every table lies at an offset equal to its address,
// in one loadable segment over the whole file.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace elf_builder {

// One dynamic symbol. build copies the numbers into the entry without checking them, so a test can
// describe inconsistent symbols too.
struct Symbol {
  std::string name;
  unsigned bind = 1, type = 2; // global function
  unsigned shndx = 7;          // defined; 0 for undefined, 0xfff1 absolute
  unsigned version = 1;        // versym entry (0x8000: hidden)
  std::uint64_t value = 0x1000;
};

struct Note {
  std::string owner;
  unsigned type;
  std::string desc;
};

// Selects the hash table and the dynamic entry that points to it; with none, neither is written.
enum class Hash { sysv, gnu, none };

struct Spec {
  bool is64 = true, big_endian = false;
  Hash hash = Hash::sysv;
  std::vector<Symbol> symbols;                                // index 0 is added
  std::vector<std::pair<unsigned, std::string>> version_defs; // index, name
  std::vector<Note> notes;
  unsigned note_align = 4; // 8 as for GNU property notes: no padding after the header
  // Independent of version_defs: either table can be written without the other.
  bool versym = false;
};

// Where the builder put things, for tests that break them.
struct Layout {
  std::uint64_t phoff = 0, notes = 0, notes_size = 0, dynstr = 0, dynstr_size = 0, dynsym = 0,
                versym = 0, verdef = 0, hash = 0, dynamic = 0, dynamic_count = 0;
  std::size_t syment = 0;
};

// A byte buffer addressed by file offset. Writing past the end extends it with zeros, so a header
// can be reserved first and filled in once the offsets are known.
class Writer {
public:
  Writer(bool is64, bool big) : is64_(is64), big_(big) {}
  std::vector<std::uint8_t> bytes;
  void put(std::uint64_t at, std::uint64_t value, int size) {
    if (bytes.size() < at + size)
      bytes.resize(at + size);
    // The value's low byte goes first in little-endian order and last in big-endian: 0x0102 in two
    // bytes becomes 02 01 or 01 02.
    for (int i = 0; i < size; ++i)
      bytes[at + (big_ ? size - 1 - i : i)] = static_cast<std::uint8_t>(value >> (8 * i));
  }
  // For fields whose width follows the class.
  void word(std::uint64_t at, std::uint64_t value) { put(at, value, is64_ ? 8 : 4); }
  void raw(std::uint64_t at, const void *data, std::size_t n) {
    if (bytes.size() < at + n)
      bytes.resize(at + n);
    std::memcpy(bytes.data() + at, data, n);
  }
  std::uint64_t end() const { return bytes.size(); }
  // Pads relative to the start of the file. The alignment is a divisor, so it must not be zero.
  void align(std::size_t a) {
    while (bytes.size() % a)
      bytes.push_back(0);
  }

private:
  bool is64_, big_;
};

// Appends the tables one after another and records where each starts, then fills in the headers,
// which need the final offsets and size. The dynamic section comes late because it refers to the
// tables before it.
inline std::vector<std::uint8_t> build(const Spec &spec, Layout *where = nullptr) {
  Layout l;
  Writer w(spec.is64, spec.big_endian);
  const bool b64 = spec.is64;
  const std::size_t ehsize = b64 ? 64 : 52, phentsize = b64 ? 56 : 32;
  const int phnum = 3;
  // Reserves 64 + 3 * 56 = 232 bytes for the 64-bit class, or 52 + 3 * 32 = 148 for the 32-bit
  // one.
  w.bytes.resize(ehsize + phnum * phentsize);
  l.phoff = ehsize;

  // Notes.
  l.notes = w.end();
  w.align(spec.note_align);
  l.notes = w.end();
  for (const Note &n : spec.notes) {
    std::uint64_t at = w.end();
    // The stored lengths include the owner's NUL but no padding: owner "GNU" gives 4.
    w.put(at, n.owner.size() + 1, 4);
    w.put(at + 4, n.desc.size(), 4);
    w.put(at + 8, n.type, 4);
    w.raw(at + 12, n.owner.c_str(), n.owner.size() + 1);
    // After the 12-byte header, a 4-byte owner ends at 16, which suits either alignment; a 5-byte
    // one ends at 17 and is padded to 20 or 24.
    w.align(spec.note_align);
    w.raw(w.end(), n.desc.data(), n.desc.size());
    w.align(spec.note_align);
  }
  l.notes_size = w.end() - l.notes;

  // Strings.
  std::string strtab(1, '\0');
  std::vector<std::uint64_t> name_at;
  for (const Symbol &s : spec.symbols) {
    // Offsets count from the start of the string table, whose first byte is the empty name:
    // symbols "ab" and "c" get 1 and 4.
    name_at.push_back(strtab.size());
    strtab += s.name;
    strtab += '\0';
  }
  std::vector<std::uint64_t> version_name_at;
  for (const auto &v : spec.version_defs) {
    version_name_at.push_back(strtab.size());
    strtab += v.second;
    strtab += '\0';
  }
  w.align(8);
  l.dynstr = w.end();
  l.dynstr_size = strtab.size();
  w.raw(l.dynstr, strtab.data(), strtab.size());

  // Symbols, the null one first.
  w.align(8);
  l.syment = b64 ? 24 : 16;
  l.dynsym = w.end();
  const std::size_t count = spec.symbols.size() + 1;
  // The resize zeroes the entries, which is all that the null symbol at index 0 needs.
  w.bytes.resize(l.dynsym + count * l.syment);
  for (std::size_t i = 1; i < count; ++i) {
    const Symbol &s = spec.symbols[i - 1];
    const std::uint64_t at = l.dynsym + i * l.syment;
    // Binding in the high four bits, type in the low four: the defaults 1 and 2 give 0x12.
    const std::uint8_t info = static_cast<std::uint8_t>(s.bind << 4 | s.type);
    w.put(at, name_at[i - 1], 4);
    // The classes order the fields differently: the value comes last here but second in a 32-bit
    // entry. The symbol's size stays zero in both.
    if (b64) {
      w.put(at + 4, info, 1);
      w.put(at + 6, s.shndx, 2);
      w.put(at + 8, s.value, 8);
    } else {
      w.put(at + 4, s.value, 4);
      w.put(at + 12, info, 1);
      w.put(at + 14, s.shndx, 2);
    }
  }
  if (spec.versym) {
    w.align(2);
    l.versym = w.end();
    // This table runs parallel to the symbol table, so the null symbol needs an entry too.
    w.put(l.versym, 0, 2);
    for (std::size_t i = 1; i < count; ++i)
      w.put(l.versym + 2 * i, spec.symbols[i - 1].version, 2);
  }
  if (!spec.version_defs.empty()) {
    w.align(4);
    l.verdef = w.end();
    for (std::size_t i = 0; i < spec.version_defs.size(); ++i) {
      // A record is a 20-byte definition followed by its only name entry of 8 bytes; the 20 stored
      // below is the distance to that entry.
      const std::uint64_t at = l.verdef + 28 * i;
      w.put(at, 1, 2);
      w.put(at + 2, i == 0 ? 1 : 0, 2);
      w.put(at + 4, spec.version_defs[i].first, 2);
      w.put(at + 6, 1, 2);
      w.put(at + 8, 0, 4);
      w.put(at + 12, 20, 4);
      // Distance to the next definition, with 0 ending the list: two definitions store 28 and 0.
      w.put(at + 16, i + 1 < spec.version_defs.size() ? 28 : 0, 4);
      w.put(at + 20, version_name_at[i], 4);
      w.put(at + 24, 0, 4);
    }
  }
  w.align(8);
  l.hash = w.end();
  if (spec.hash == Hash::sysv) {
    w.put(l.hash, 1, 4);
    // The chain count equals the number of symbols, the null one included, so a reader can take
    // the symbol count from here.
    w.put(l.hash + 4, count, 4);
    // The single bucket starts at symbol 1 and each chain entry names the next symbol. Three
    // symbols give a count of 4, bucket 1 and chain 1, 2, 3, 0; the final 0 ends the walk.
    w.put(l.hash + 8, count > 1 ? 1 : 0, 4);
    for (std::size_t i = 0; i < count; ++i)
      w.put(l.hash + 12 + 4 * i, i + 1 < count ? i + 1 : 0, 4);
  } else if (spec.hash == Hash::gnu) {
    const std::uint64_t word = b64 ? 8 : 4;
    w.put(l.hash, 1, 4);     // buckets
    w.put(l.hash + 4, 1, 4); // first hashed symbol
    w.put(l.hash + 8, 1, 4); // bloom words
    w.put(l.hash + 12, 0, 4);
    // With every bit set the filter rules out no name.
    w.word(l.hash + 16, ~std::uint64_t{0});
    w.put(l.hash + 16 + word, count > 1 ? 1 : 0, 4);
    // These values come from the index, not from the names, so they serve for walking the chain
    // but not for lookup by hash. The low bit marks the end: three symbols give 2, 4, 7.
    for (std::size_t i = 1; i < count; ++i)
      w.put(l.hash + 20 + word + 4 * (i - 1), (i * 2) | (i + 1 == count ? 1 : 0), 4);
  }
  w.align(8);
  l.dynamic = w.end();
  // File offsets can stand here as addresses because the loadable segment maps offset 0 to address
  // 0.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> dyn = {
      {5, l.dynstr}, {6, l.dynsym}, {10, l.dynstr_size}, {11, l.syment}};
  if (spec.hash == Hash::sysv)
    dyn.push_back({4, l.hash});
  if (spec.hash == Hash::gnu)
    dyn.push_back({0x6ffffef5, l.hash});
  if (spec.versym)
    dyn.push_back({0x6ffffff0, l.versym});
  if (!spec.version_defs.empty()) {
    dyn.push_back({0x6ffffffc, l.verdef});
    dyn.push_back({0x6ffffffd, spec.version_defs.size()});
  }
  dyn.push_back({0, 0});
  const std::uint64_t dynent = b64 ? 16 : 8;
  for (std::size_t i = 0; i < dyn.size(); ++i) {
    w.word(l.dynamic + i * dynent, dyn[i].first);
    w.word(l.dynamic + i * dynent + dynent / 2, dyn[i].second);
  }
  // Includes the terminating null entry.
  l.dynamic_count = dyn.size();
  // The size is final here: the header writes below stay within the space reserved at the start.
  const std::uint64_t file_size = w.end();

  // Header and program headers.
  const std::uint8_t ident[16] = {0x7f,
                                  'E',
                                  'L',
                                  'F',
                                  static_cast<std::uint8_t>(b64 ? 2 : 1),
                                  static_cast<std::uint8_t>(spec.big_endian ? 2 : 1),
                                  1};
  w.raw(0, ident, 16);
  w.put(16, 3, 2);  // shared object
  w.put(18, 62, 2); // machine: whatever
  w.put(20, 1, 4);
  struct Ph {
    std::uint32_t type;
    std::uint64_t offset, size, align;
  } ph[phnum] = {{1, 0, file_size, 0x1000},
                 {2, l.dynamic, dyn.size() * dynent, 8},
                 {4, l.notes, l.notes_size, spec.note_align}};
  if (b64) {
    w.put(32, l.phoff, 8);
    w.put(52, ehsize, 2);
    w.put(54, phentsize, 2);
    w.put(56, phnum, 2);
  } else {
    w.put(28, l.phoff, 4);
    w.put(40, ehsize, 2);
    w.put(42, phentsize, 2);
    w.put(44, phnum, 2);
  }
  // The offset is written three times, as file offset, virtual address and physical address. The
  // segment flags stay zero, and the note segment is listed even when it is empty.
  for (int i = 0; i < phnum; ++i) {
    const std::uint64_t at = l.phoff + i * phentsize;
    w.put(at, ph[i].type, 4);
    if (b64) {
      w.put(at + 8, ph[i].offset, 8);
      w.put(at + 16, ph[i].offset, 8);
      w.put(at + 24, ph[i].offset, 8);
      w.put(at + 32, ph[i].size, 8);
      w.put(at + 40, ph[i].size, 8);
      w.put(at + 48, ph[i].align, 8);
    } else {
      w.put(at + 4, ph[i].offset, 4);
      w.put(at + 8, ph[i].offset, 4);
      w.put(at + 12, ph[i].offset, 4);
      w.put(at + 16, ph[i].size, 4);
      w.put(at + 20, ph[i].size, 4);
      w.put(at + 28, ph[i].align, 4);
    }
  }
  if (where != nullptr)
    *where = l;
  return w.bytes;
}

// The description of a metadata note: module, key and value, each ending in NUL.
inline std::string metadata_desc(const std::string &module, const std::string &key,
                                 const std::string &value) {
  // The separators are single characters; a "\0" literal would append nothing.
  return module + '\0' + key + '\0' + value + '\0';
}

} // namespace elf_builder
