/*
 * Lists the names that a lookup in a module could return, by reading the dynamic symbol table from
 * the file without loading it. walk_dynamic_symbols drives the rest: it collects the table
 * addresses from the dynamic section, maps them to file offsets, works out how many symbols there
 * are and reads the version definitions. Only when the tables are known to fit does it go through
 * the symbols, filter them and hand each name once to the visitor. The ElfFile must have been
 * opened before, since its segments are what addresses are mapped through. Failures travel back
 * through the shared ReadFailure.
 */
#include "readers/elf_symbols.hpp"

#include <cstring>

#include "readers/name_set.hpp"

namespace vemi::readers {

namespace {

constexpr std::uint64_t dt_null = 0, dt_hash = 4, dt_strtab = 5, dt_symtab = 6, dt_strsz = 10,
                        dt_syment = 11, dt_versym = 0x6ffffff0, dt_verdef = 0x6ffffffc,
                        dt_verdefnum = 0x6ffffffd, dt_gnu_hash = 0x6ffffef5;
// The value 10 is a GNU extension in both lists: a unique symbol as a binding, an indirect
// function as a type.
constexpr unsigned stb_global = 1, stb_weak = 2, stb_gnu_unique = 10;
constexpr unsigned stt_notype = 0, stt_object = 1, stt_func = 2, stt_common = 5, stt_tls = 6,
                   stt_gnu_ifunc = 10;
constexpr std::uint64_t shn_undef = 0, shn_abs = 0xfff1;
constexpr std::uint64_t sht_dynsym = 11;
// The longest name read; a longer one makes the file unreadable.
constexpr std::size_t longest_name = 256 * 1024;

// A table of the file: its offset and the bytes the file holds from there.
struct Table {
  // Both numbers mean something only while `present` is true. `available` stops at the end of the
  // segment or of the file, whichever comes first.
  std::uint64_t offset = 0, available = 0;
  bool present = false;
};

// Values of the dynamic section as they stand there: table addresses are virtual and go through
// map before use. The flags tell an absent tag from one whose value is 0. verdefnum needs none, as
// 0 simply makes read_versions read no definition.
struct Dynamic {
  std::uint64_t hash = 0, strtab = 0, symtab = 0, strsz = 0, syment = 0, versym = 0, verdef = 0,
                verdefnum = 0, gnu_hash = 0;
  bool has_hash = false, has_strtab = false, has_symtab = false, has_strsz = false,
       has_syment = false, has_versym = false, has_verdef = false, has_gnu_hash = false;
};

// Relies on the program header, not on sections, so it also works on a file whose section headers
// were removed.
bool read_dynamic(ElfFile &elf, Dynamic &dyn, ReadFailure &failure) noexcept {
  const Segment *segment = nullptr;
  for (std::size_t i = 0; i < elf.segment_count() && segment == nullptr; ++i)
    if (elf.segment(i).type == pt_dynamic)
      segment = &elf.segment(i);
  if (segment == nullptr) {
    failure.set(ReadStatus::malformed, "the file has no dynamic section");
    return false;
  }
  if (!in_file(segment->offset, segment->filesz, elf.size())) {
    failure.set(ReadStatus::malformed,
                "the dynamic section (offset %llu, %llu bytes) lies past the end of the file",
                static_cast<unsigned long long>(segment->offset),
                static_cast<unsigned long long>(segment->filesz));
    return false;
  }
  // An entry is a tag and a value, one word each: 16 bytes in a 64-bit file, 8 in a 32-bit one.
  // The division drops an incomplete entry at the end, so 100 bytes hold 6 entries of 16.
  const std::size_t entry = 2 * elf.word_size();
  const std::uint64_t count = segment->filesz / entry;
  Window window(elf.source(), 4096, 4096);
  for (std::uint64_t i = 0; i < count; ++i) {
    const unsigned char *p = window.get(segment->offset + i * entry, entry, failure);
    if (p == nullptr)
      return false;
    const std::uint64_t tag = elf.word(p);
    const std::uint64_t value = elf.word(p + elf.word_size());
    auto take = [&](std::uint64_t &field, bool &has) {
      if (!has) { // the first of a tag counts, as for the host's loader
        field = value;
        has = true;
      }
    };
    switch (tag) {
    // The null tag ends the list; whatever the segment holds behind it is ignored.
    case dt_null:
      return true;
    case dt_hash:
      take(dyn.hash, dyn.has_hash);
      break;
    case dt_strtab:
      take(dyn.strtab, dyn.has_strtab);
      break;
    case dt_symtab:
      take(dyn.symtab, dyn.has_symtab);
      break;
    case dt_strsz:
      take(dyn.strsz, dyn.has_strsz);
      break;
    case dt_syment:
      take(dyn.syment, dyn.has_syment);
      break;
    case dt_versym:
      take(dyn.versym, dyn.has_versym);
      break;
    case dt_verdef:
      take(dyn.verdef, dyn.has_verdef);
      break;
    case dt_gnu_hash:
      take(dyn.gnu_hash, dyn.has_gnu_hash);
      break;
    case dt_verdefnum: {
      bool has = false;
      take(dyn.verdefnum, has);
      break;
    }
    default:
      break;
    }
  }
  // A list that fills its segment without a null tag is accepted as well.
  return true;
}

// The caller must test `present` before using the offset, and `available` before relying on any
// length.
Table map(const ElfFile &elf, std::uint64_t address) noexcept {
  Table table;
  table.present = elf.file_offset(address, table.offset, table.available);
  return table;
}

// The number of symbols: DT_HASH's chain count, or, with DT_GNU_HASH only,
// one past the last symbol its chains reach, or the size of the section.
bool symbol_count(ElfFile &elf, const Dynamic &dyn, const Table &symtab, std::uint64_t syment,
                  std::uint64_t &count, ReadFailure &failure) noexcept {
  Window window(elf.source(), 16 * 1024, 16 * 1024);
  // DT_HASH is preferred because its second word, the chain count, equals the number of symbols
  // and needs no walk. The number is only a claim here; walk_dynamic_symbols compares it with the
  // room the symbol table has.
  if (dyn.has_hash) {
    const Table hash = map(elf, dyn.hash);
    if (!hash.present || hash.available < 8) {
      failure.set(ReadStatus::malformed, "the hash table lies outside the file");
      return false;
    }
    const unsigned char *p = window.get(hash.offset, 8, failure);
    if (p == nullptr)
      return false;
    count = elf.u32(p + 4);
    return true;
  }
  if (dyn.has_gnu_hash) {
    const Table hash = map(elf, dyn.gnu_hash);
    if (!hash.present || hash.available < 16) {
      failure.set(ReadStatus::malformed, "the GNU hash table lies outside the file");
      return false;
    }
    const unsigned char *p = window.get(hash.offset, 16, failure);
    if (p == nullptr)
      return false;
    // The header is four 32-bit words: bucket count, index of the first hashed symbol, bloom
    // filter words and a shift that is not needed here. The bloom words, the buckets and the
    // chains follow in that order.
    const std::uint64_t buckets = elf.u32(p);
    const std::uint64_t first = elf.u32(p + 4);
    const std::uint64_t bloom = elf.u32(p + 8);
    // Bloom words are as wide as the file's word. A 64-bit file with 2 of them and 3 buckets has
    // its buckets at 16 + 16 = 32 and its chains at 32 + 12 = 44.
    const std::uint64_t bucket_at = 16 + bloom * elf.word_size();
    // Dividing the remaining room by 4 avoids multiplying a count taken from the file, and the
    // first test keeps the subtraction from wrapping.
    if (bucket_at > hash.available || buckets > (hash.available - bucket_at) / 4) {
      failure.set(ReadStatus::malformed,
                  "the GNU hash table (%llu buckets, %llu bloom words) reaches past its segment",
                  static_cast<unsigned long long>(buckets), static_cast<unsigned long long>(bloom));
      return false;
    }
    // A bucket holds the index of the first symbol of its chain, or 0 when empty. Symbols are
    // sorted by bucket, so the highest start belongs to the last chain.
    std::uint64_t last = 0;
    for (std::uint64_t i = 0; i < buckets; ++i) {
      const unsigned char *b = window.get(hash.offset + bucket_at + 4 * i, 4, failure);
      if (b == nullptr)
        return false;
      const std::uint64_t start = elf.u32(b);
      if (start > last)
        last = start;
    }
    // With every bucket empty nothing is hashed, and only the symbols below `first` remain.
    if (last == 0) {
      count = first;
      return true;
    }
    // Without this test, index - first would wrap in the walk below.
    if (last < first) {
      failure.set(ReadStatus::malformed,
                  "a GNU hash bucket names symbol %llu, below the first hashed one (%llu)",
                  static_cast<unsigned long long>(last), static_cast<unsigned long long>(first));
      return false;
    }
    // Walk the last chain to its end; it may not run past the table.
    const std::uint64_t chain_at = bucket_at + 4 * buckets;
    // There is one chain word for each symbol from `first` on. With first 5 and last 9, the walk
    // begins 16 bytes into the chains; if the word of symbol 11 ends the chain, the count is 12.
    for (std::uint64_t index = last;; ++index) {
      const std::uint64_t at = chain_at + 4 * (index - first);
      if (at > hash.available - 4 || hash.available < 4) {
        failure.set(ReadStatus::malformed, "a GNU hash chain runs past the end of its table");
        return false;
      }
      const unsigned char *c = window.get(hash.offset + at, 4, failure);
      if (c == nullptr)
        return false;
      // The low bit of a chain word marks the end of its chain; the other bits are hash bits and
      // do not matter here.
      if (elf.u32(c) & 1) {
        count = index + 1;
        return true;
      }
    }
  }
  // No hash table: the section headers may say how large the table is.
  Window sections(elf.source(), 4096, 4096);
  // ElfFile::open sets the section count to 0 unless the table fits in the file and its entries
  // have at least the 64 or 40 bytes read here.
  const std::size_t shentry = elf.section_entry_size();
  for (std::size_t i = 0; i < elf.section_count(); ++i) {
    const unsigned char *s =
        sections.get(elf.section_offset() + i * shentry, elf.is64() ? 64 : 40, failure);
    if (s == nullptr)
      return false;
    if (elf.u32(s + 4) != sht_dynsym)
      continue;
    const std::uint64_t offset = elf.is64() ? elf.u64(s + 24) : elf.u32(s + 16);
    const std::uint64_t size = elf.is64() ? elf.u64(s + 32) : elf.u32(s + 20);
    // The section has to start where DT_SYMTAB leads, so that the size belongs to the table being
    // walked. 240 bytes with entries of 24 give 10 symbols. The caller has made sure that syment
    // is not 0.
    if (offset == symtab.offset) {
      count = size / syment;
      return true;
    }
  }
  failure.set(ReadStatus::malformed,
              "the number of dynamic symbols is nowhere: no hash table, no section header");
  return false;
}

// The version definitions: for each version index, where its name lies.
struct Versions {
  owned<std::uint32_t> name_of; // string offset + 1 by index, 0 for none
  std::uint64_t slots = 0;
};

// Without version definitions it succeeds and leaves name_of empty, which the caller tests before
// looking anything up.
bool read_versions(ElfFile &elf, const Dynamic &dyn, std::uint64_t strsz, Versions &versions,
                   ReadFailure &failure) noexcept {
  if (!dyn.has_verdef)
    return true;
  const Table verdef = map(elf, dyn.verdef);
  if (!verdef.present) {
    failure.set(ReadStatus::malformed, "the version definitions lie outside the file");
    return false;
  }
  // One slot for each value of a 15-bit version index, so an index masked with 0x7fff is in range
  // without a further test. rt_calloc leaves the slots at 0, meaning no name.
  versions.slots = 0x8000;
  versions.name_of.reset(
      static_cast<std::uint32_t *>(rt_calloc(versions.slots, sizeof(std::uint32_t))));
  if (!versions.name_of) {
    failure.set(ReadStatus::no_memory, "no memory for the version table");
    return false;
  }
  Window window(elf.source(), 4096, 4096);
  std::uint64_t at = 0;
  // Each definition lies behind the one before it, so the walk ends; the
  // count bounds it as well.
  const std::uint64_t limit = dyn.verdefnum < versions.slots ? dyn.verdefnum : versions.slots;
  for (std::uint64_t n = 0; n < limit; ++n) {
    // `at` is compared first so that the subtraction cannot wrap; 20 bytes is the size of a
    // definition.
    if (at > verdef.available || verdef.available - at < 20) {
      failure.set(ReadStatus::malformed, "a version definition reaches past its segment");
      return false;
    }
    const unsigned char *d = window.get(verdef.offset + at, 20, failure);
    if (d == nullptr)
      return false;
    // The top bit is masked off to keep the index within the slots.
    const std::uint64_t index = elf.u16(d + 4) & 0x7fff;
    const std::uint64_t aux = elf.u32(d + 12);
    const std::uint64_t next = elf.u32(d + 16);
    // Only the first name entry is read, as it names the version itself; further ones name the
    // versions it inherits from.
    if (elf.u16(d + 6) > 0) {
      if (aux > verdef.available - at || verdef.available - at - aux < 8) {
        failure.set(ReadStatus::malformed, "a version name entry reaches past its segment");
        return false;
      }
      const unsigned char *a = window.get(verdef.offset + at + aux, 8, failure);
      if (a == nullptr)
        return false;
      const std::uint64_t name = elf.u32(a);
      if (name >= strsz) {
        failure.set(ReadStatus::malformed,
                    "a version name (offset %llu) lies past the end of the string table",
                    static_cast<unsigned long long>(name));
        return false;
      }
      // The first definition of an index stays. Adding 1 keeps string offset 0 apart from an empty
      // slot.
      if (versions.name_of.get()[index] == 0)
        versions.name_of.get()[index] = static_cast<std::uint32_t>(name + 1);
    }
    // A zero link ends the list, even when the count promises more definitions.
    if (next == 0)
      break;
    at += next;
  }
  return true;
}

// One symbol in a form that is the same for both classes. `name` is an offset into the string
// table, not yet checked against its size.
struct Symbol {
  std::uint64_t name, value, shndx;
  unsigned binding, type;
};

// The classes order the fields differently: the 64-bit entry has info and section index before the
// value, the 32-bit one behind value and size.
Symbol decode_symbol(const ElfFile &elf, const unsigned char *s) noexcept {
  Symbol symbol{};
  unsigned info;
  symbol.name = elf.u32(s);
  if (elf.is64()) {
    info = s[4];
    symbol.shndx = elf.u16(s + 6);
    symbol.value = elf.u64(s + 8);
  } else {
    symbol.value = elf.u32(s + 4);
    info = s[12];
    symbol.shndx = elf.u16(s + 14);
  }
  // One byte holds both: 0x12 is binding 1, global, and type 2, a function.
  symbol.binding = info >> 4;
  symbol.type = info & 0xf;
  return symbol;
}

// Defined, named, of a binding and type that a lookup returns.
bool lookup_returns(const Symbol &symbol) noexcept {
  // An undefined symbol is one that the module needs from elsewhere, and name offset 0 stands for
  // no name.
  if (symbol.shndx == shn_undef || symbol.name == 0)
    return false;
  const unsigned b = symbol.binding, t = symbol.type;
  return (b == stb_global || b == stb_weak || b == stb_gnu_unique) &&
         (t == stt_notype || t == stt_object || t == stt_func || t == stt_common || t == stt_tls ||
          t == stt_gnu_ifunc);
}

} // namespace

// Returns 0 after a full walk, -1 with `failure` set when the file cannot be read, or the first
// non-zero result of `visit`, which ends the walk at once.
int walk_dynamic_symbols(ElfFile &elf, const char *module_name, SymbolVisitor visit, void *data,
                         ReadFailure &failure) noexcept {
  Dynamic dyn;
  if (!read_dynamic(elf, dyn, failure))
    return -1;
  if (!dyn.has_symtab || !dyn.has_strtab || !dyn.has_strsz) {
    failure.set(ReadStatus::malformed,
                "the dynamic section names no symbol table, string table or string table size");
    return -1;
  }
  const std::size_t syment_min = elf.is64() ? 24 : 16;
  const std::uint64_t syment = dyn.has_syment ? dyn.syment : syment_min;
  // The lower bound makes sure that each entry holds the bytes decode_symbol reads, and that the
  // divisions by syment below are not by zero. Entries larger than the standard size are stepped
  // over by syment.
  if (syment < syment_min || syment > 1024) {
    failure.set(ReadStatus::malformed, "symbols of %llu bytes",
                static_cast<unsigned long long>(syment));
    return -1;
  }
  const Table symtab = map(elf, dyn.symtab);
  const Table strtab = map(elf, dyn.strtab);
  if (!symtab.present || !strtab.present) {
    failure.set(ReadStatus::malformed, "the %s table lies outside the file",
                symtab.present ? "string" : "symbol");
    return -1;
  }
  // Once this holds, a name offset below strsz lies in the file.
  if (dyn.strsz > strtab.available) {
    failure.set(ReadStatus::malformed,
                "the string table (%llu bytes) reaches past the end of its segment",
                static_cast<unsigned long long>(dyn.strsz));
    return -1;
  }
  std::uint64_t count = 0;
  if (!symbol_count(elf, dyn, symtab, syment, count, failure))
    return -1;
  // Divides rather than multiplies, since count * syment could overflow. With 2400 bytes available
  // and entries of 24, at most 100 symbols are accepted.
  if (count > symtab.available / syment) {
    failure.set(ReadStatus::malformed,
                "the file claims %llu dynamic symbols, more than the %llu it can hold",
                static_cast<unsigned long long>(count),
                static_cast<unsigned long long>(symtab.available / syment));
    return -1;
  }
  Table versym;
  // The version table runs parallel to the symbols, two bytes for each, so it must cover `count`
  // entries.
  if (dyn.has_versym) {
    versym = map(elf, dyn.versym);
    if (!versym.present || versym.available / 2 < count) {
      failure.set(ReadStatus::malformed,
                  "the symbol version table is shorter than the symbol table");
      return -1;
    }
  }
  Versions versions;
  if (!read_versions(elf, dyn, dyn.strsz, versions, failure))
    return -1;

  Window symbols(elf.source(), 16 * 1024, 16 * 1024);
  Window version_indexes(elf.source(), 4096, 4096);
  // Names lie in the string table in no useful order: a table of up to 16
  // MiB is read whole, once; a larger one through a window of that size.
  constexpr std::uint64_t whole_table = 16 * 1024 * 1024;
  // The limit given with the chunk is never below longest_name, so a small table does not lower
  // the length allowed for a name.
  const std::size_t string_chunk =
      static_cast<std::size_t>(dyn.strsz < whole_table ? dyn.strsz : whole_table);
  Window strings(elf.source(), string_chunk,
                 string_chunk > longest_name ? string_chunk : longest_name);
  // A second window for strings, because `text` comes from the first and is still needed while
  // another name is read for comparison.
  Window other_strings(elf.source(), 4096, longest_name);
  // Remembers the names already met: one name can occur in several versions, and the visitor gets
  // it once.
  NameSet seen;
  const LocalNames local(module_name);

  // Entry 0 of an ELF symbol table is reserved and undefined, so the walk starts at 1.
  for (std::uint64_t i = 1; i < count; ++i) {
    const unsigned char *s = symbols.get(symtab.offset + i * syment, syment_min, failure);
    if (s == nullptr)
      return -1;
    const Symbol symbol = decode_symbol(elf, s);
    if (!lookup_returns(symbol))
      continue;
    // Version 1 marks a global symbol without a named version. It is also the value for files with
    // no version table, and it keeps them out of the version node test, which asks for at least 2.
    std::uint64_t version = 1;
    if (dyn.has_versym) {
      const unsigned char *v = version_indexes.get(versym.offset + 2 * i, 2, failure);
      if (v == nullptr)
        return -1;
      version = elf.u16(v);
      // Whatever passes this test is below 0x8000 and can therefore index name_of directly.
      if (version & 0x8000) // a hidden version: no lookup without a version finds it
        continue;
    }
    const std::uint64_t name = symbol.name;
    const char *text = strings.string(strtab.offset, dyn.strsz, name, failure);
    if (text == nullptr)
      return -1;
    // A version node: the absolute symbol named for its own version.
    if (symbol.shndx == shn_abs && symbol.value == 0 && version >= 2 && versions.name_of &&
        versions.name_of.get()[version] != 0) {
      // Undoes the 1 that read_versions added to the offset.
      const std::uint64_t version_name = versions.name_of.get()[version] - 1;
      // Equal offsets settle it without another read. Different offsets can still hold the same
      // text, so the strings are compared then.
      bool node = version_name == name;
      if (!node) {
        const char *other = other_strings.string(strtab.offset, dyn.strsz, version_name, failure);
        if (other == nullptr)
          return -1;
        node = std::strcmp(other, text) == 0;
      }
      if (node)
        continue;
    }
    // The number of leading characters to leave off for this module. Both the duplicate check and
    // the visitor get the name from there on.
    const std::size_t skip = local.skip(text);
    bool fresh = false;
    // The return value tells only whether the check worked; whether the name is new comes back in
    // `fresh`.
    if (!seen.insert(text + skip, name, skip, other_strings, strtab.offset, dyn.strsz, fresh,
                     failure))
      return -1;
    if (!fresh)
      continue;
    if (int result = visit(text + skip, data))
      return result;
  }
  // A full walk counts only if the file did not change meanwhile; otherwise the result is -1,
  // although names have already been visited.
  return elf.finish(failure) ? 0 : -1;
}

} // namespace vemi::readers
