// A filter over the symbol names of every object the host's dynamic loader
// holds, read from the loader's own tables in memory: the GNU hash table of
// each object (whose chains keep each name's hash), or the names of its
// symbol table where it has only the older hash table.
//
// The filter is a superset: it takes in the objects the host loaded since it
// last looked and keeps the names of objects unloaded since, until it is
// built afresh. A name whose hash is not in it is defined by no loaded object.
#include "loaders/loaded_names.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "foundation/alloc_seam.hpp"
#include "state.hpp"

#if defined(__GLIBC__)
#include <dlfcn.h>
#include <elf.h>
#include <link.h>
#define VEMI_READS_HOST_TABLES 1
#endif

namespace {

// What a lookup reads, in one line: the modules the system loader opened
// (counted under the lock) and the count the filter is up to date for.
struct alignas(64) Current {
  unsigned long system_opens;
  unsigned long filter_for; // the filter answers while it equals system_opens; 0: it does not
  std::uint64_t *words;     // the filter, or null
  unsigned word_bits;       // log2 of its words
};
constinit Current current{};
unsigned long system_closes = 0;

} // namespace

namespace vemi {
void note_system_open() noexcept { ++current.system_opens; }
void note_system_close() noexcept { ++system_closes; }
} // namespace vemi

#ifndef VEMI_READS_HOST_TABLES

namespace vemi {
HostAnswer host_answer(qx_module, const char *, std::size_t) noexcept { return {false, nullptr}; }
bool host_may_define(qx_module, const char *, std::size_t) noexcept { return true; }
void *host_own_definition(qx_module, const char *, std::size_t) noexcept { return nullptr; }
void forget_loaded_names() noexcept {}
bool loaded_names_ready() noexcept { return false; }
} // namespace vemi

#else

namespace {

// The hash of the host's GNU hash tables: h * 33 + c for each byte, from
// 5381, modulo 2^32. So the hash of a name is that of its first part times
// 33 to the length of the rest, plus the rest's sum from 0: the two halves of
// a name are summed side by side, four bytes a step each.
std::uint32_t sum_from(std::uint32_t h, const unsigned char *s, std::size_t length) noexcept {
  std::size_t i = 0;
  for (; i + 4 <= length; i += 4)
    h = h * 1185921u + s[i] * 35937u + s[i + 1] * 1089u + s[i + 2] * 33u + s[i + 3];
  for (; i < length; ++i)
    h = h * 33u + s[i];
  return h;
}

constexpr std::size_t powers = 65;
constexpr struct PowersOf33 {
  std::uint32_t value[powers];
  constexpr PowersOf33() : value{} {
    std::uint32_t p = 1;
    for (std::size_t k = 0; k < powers; ++k, p *= 33u)
      value[k] = p;
  }
} powers_of_33;

std::uint32_t gnu_hash(const char *name, std::size_t length) noexcept {
  const auto *s = reinterpret_cast<const unsigned char *>(name);
  const std::size_t rest = length / 2;
  if (rest >= powers)
    return sum_from(5381, s, length);
  const std::uint32_t first = sum_from(5381, s, length - rest);
  const std::uint32_t second = sum_from(0, s + length - rest, rest);
  return first * powers_of_33.value[rest] + second;
}

// A blocked Bloom filter of the 31 upper bits of the names' hashes (the
// chains of a GNU hash table keep those; the lowest bit ends a chain): two
// bits in one word per name.
constexpr std::size_t first_words = 2048;    // 16 KiB, for 8192 names
constexpr std::size_t most_words = 1u << 18; // 2 MiB: more names than that are not filtered
constexpr std::size_t bits_per_name = 16;    // about one name in seventy passes falsely

struct LoadedNames {
  std::size_t names;    // names that set a bit since it was last built afresh
  std::size_t capacity; // names it takes before it is built afresh, larger
  // The host's counts of loads and unloads when the filter last looked, and
  // the objects at the head of its list that were there then, at least.
  unsigned long long adds;
  unsigned long long subs;
  std::size_t covered;
  unsigned long opens_seen;  // current.system_opens when it last looked
  unsigned long closes_seen; // system_closes when it last took in what was loaded
  unsigned waited;           // lookups asked of the host since it put a look off
  bool looked;               // it looked since it was last freed
  bool usable;               // it covers every object listed at its last look (adds, subs)
  bool waiting;              // it put off taking in what was loaded since
  bool off;                  // for good: an object it cannot read, or handles it does not know
  bool handles_checked;
  bool own_checked;  // own_readable is known
  bool own_readable; // a module's own definitions are read from its tables
};

// Lookups asked of the host while a look is put off, before it is made: a
// look that reads the large objects again costs about what a hundred and more
// failed host lookups cost.
constexpr unsigned most_waited = 128;

constinit LoadedNames loaded{};

inline std::uint64_t spread(std::uint32_t key) noexcept {
  return static_cast<std::uint64_t>(key) * 0x9E3779B97F4A7C15ull;
}

inline bool filter_has(std::uint32_t key) noexcept {
  const std::uint64_t y = spread(key);
  const std::uint64_t mask = (1ull << ((y >> 20) & 63)) | (1ull << ((y >> 26) & 63));
  return (current.words[y >> (64 - current.word_bits)] & mask) == mask;
}

// A name counts where it sets a bit: the names of an object read again (the
// same module opened and closed over and over) fill nothing.
inline void filter_put(std::uint32_t key) noexcept {
  const std::uint64_t y = spread(key);
  std::uint64_t &word = current.words[y >> (64 - current.word_bits)];
  const std::uint64_t before = word;
  word |= (1ull << ((y >> 20) & 63)) | (1ull << ((y >> 26) & 63));
  loaded.names += word != before;
}

// One object as the host lists it: where its segments are in memory.
struct Object {
  const dl_phdr_info *info;

  // The segment that holds [address, address + size), or null.
  const ElfW(Phdr) * segment_of(std::uintptr_t address, std::size_t size) const noexcept {
    for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
      const ElfW(Phdr) &ph = info->dlpi_phdr[i];
      if (ph.p_type != PT_LOAD)
        continue;
      const std::uintptr_t start = info->dlpi_addr + ph.p_vaddr;
      if (address >= start && address - start <= ph.p_memsz &&
          ph.p_memsz - (address - start) >= size)
        return &ph;
    }
    return nullptr;
  }
  std::uintptr_t segment_end(const ElfW(Phdr) & ph) const noexcept {
    return info->dlpi_addr + ph.p_vaddr + ph.p_memsz;
  }

  // Where a dynamic entry's address points. The host adjusts the entries by
  // the load address in place on most machines, but not in a read-only
  // dynamic section (the vDSO's, some machines' own): the one of the two
  // readings that lies in a segment is taken, and none when both or neither do.
  std::uintptr_t address_of(ElfW(Addr) value, std::size_t size) const noexcept {
    const std::uintptr_t as_is = value;
    const std::uintptr_t moved = info->dlpi_addr + value;
    const bool as_is_fits = segment_of(as_is, size) != nullptr;
    const bool moved_fits = segment_of(moved, size) != nullptr;
    if (as_is == moved || as_is_fits != moved_fits)
      return as_is_fits ? as_is : moved_fits ? moved : 0;
    return 0;
  }
};

// Puts in the hashes a GNU hash table keeps: every name it can find.
bool put_gnu_table(const Object &object, std::uintptr_t table) noexcept {
  const ElfW(Phdr) *segment = object.segment_of(table, 16);
  if (segment == nullptr)
    return false;
  const std::uintptr_t end = object.segment_end(*segment);
  const auto *header = reinterpret_cast<const std::uint32_t *>(table);
  const std::uint32_t buckets = header[0], first_symbol = header[1], bloom_words = header[2];
  const std::uintptr_t bucket_start = table + 16 + std::uintptr_t{bloom_words} * sizeof(ElfW(Addr));
  if (bucket_start > end || (end - bucket_start) / 4 < buckets)
    return false;
  const auto *bucket = reinterpret_cast<const std::uint32_t *>(bucket_start);
  const std::uint32_t *chains = bucket + buckets;
  const auto *last = reinterpret_cast<const std::uint32_t *>(end);
  for (std::uint32_t b = 0; b < buckets; ++b) {
    if (bucket[b] == 0)
      continue;
    if (bucket[b] < first_symbol)
      return false;
    for (const std::uint32_t *link = chains + (bucket[b] - first_symbol);; ++link) {
      if (link >= last)
        return false;
      filter_put(*link >> 1);
      if ((*link & 1) != 0)
        break;
    }
  }
  return true;
}

// Puts in the hash of every name of the symbol table an older hash table
// covers (as many symbols as its chain has entries).
bool put_sysv_table(const Object &object, std::uintptr_t table, std::uintptr_t symbols,
                    std::uintptr_t strings, std::size_t string_size) noexcept {
  if (object.segment_of(table, 8) == nullptr || symbols == 0 || strings == 0 ||
      object.segment_of(strings, string_size) == nullptr)
    return false;
  const std::uint32_t count = reinterpret_cast<const std::uint32_t *>(table)[1];
  if (object.segment_of(symbols, std::size_t{count} * sizeof(ElfW(Sym))) == nullptr)
    return false;
  const auto *symbol = reinterpret_cast<const ElfW(Sym) *>(symbols);
  const char *text = reinterpret_cast<const char *>(strings);
  for (std::uint32_t i = 1; i < count; ++i) {
    const ElfW(Word) at = symbol[i].st_name;
    if (at == 0)
      continue;
    if (at >= string_size)
      return false;
    const std::size_t length = strnlen(text + at, string_size - at);
    if (length == string_size - at)
      return false;
    filter_put(gnu_hash(text + at, length) >> 1);
  }
  return true;
}

// Puts in the names of one object; false when they cannot be read.
bool put_object(const dl_phdr_info *info) noexcept {
  const Object object{info};
  const ElfW(Phdr) *dynamic_header = nullptr;
  for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i)
    if (info->dlpi_phdr[i].p_type == PT_DYNAMIC)
      dynamic_header = &info->dlpi_phdr[i];
  if (dynamic_header == nullptr)
    return false;
  const auto *entry =
      reinterpret_cast<const ElfW(Dyn) *>(info->dlpi_addr + dynamic_header->p_vaddr);
  const std::size_t entries = dynamic_header->p_memsz / sizeof(ElfW(Dyn));
  ElfW(Addr) gnu = 0, sysv = 0, symbols = 0, strings = 0;
  std::size_t string_size = 0;
  for (std::size_t i = 0; i < entries && entry[i].d_tag != DT_NULL; ++i) {
    switch (entry[i].d_tag) {
    case DT_GNU_HASH:
      gnu = entry[i].d_un.d_ptr;
      break;
    case DT_HASH:
      sysv = entry[i].d_un.d_ptr;
      break;
    case DT_SYMTAB:
      symbols = entry[i].d_un.d_ptr;
      break;
    case DT_STRTAB:
      strings = entry[i].d_un.d_ptr;
      break;
    case DT_STRSZ:
      string_size = entry[i].d_un.d_val;
      break;
    default:
      break;
    }
  }
  // The host looks a name up in the GNU table where there is one.
  if (gnu != 0) {
    const std::uintptr_t table = object.address_of(gnu, 16);
    return table != 0 && put_gnu_table(object, table);
  }
  if (sysv != 0) {
    const std::uintptr_t table = object.address_of(sysv, 8);
    return table != 0 &&
           put_sysv_table(object, table, object.address_of(symbols, sizeof(ElfW(Sym))),
                          object.address_of(strings, string_size), string_size);
  }
  return false;
}

// One pass over the host's list of objects.
struct Pass {
  bool afresh;           // every object, into an emptied filter
  bool may_wait;         // a look that would read objects read before may be put off
  std::size_t index;     // of the object at hand
  std::size_t first_new; // objects before this one are in the filter already
  unsigned long long adds, subs;
  bool unchanged; // nothing was loaded since the last look
  bool put_off;
  bool unreadable;
};

int visit(dl_phdr_info *info, std::size_t size, void *data) {
  auto &pass = *static_cast<Pass *>(data);
  if (pass.index == 0) {
    if (size < offsetof(dl_phdr_info, dlpi_subs) + sizeof info->dlpi_subs) {
      pass.unreadable = true;
      return 1;
    }
    pass.adds = info->dlpi_adds;
    pass.subs = info->dlpi_subs;
    if (!pass.afresh) {
      // The host appends what it loads to the end of its list and unloads
      // from anywhere: of the objects listed at the last look, at most one
      // per unload since is gone, and what was loaded since comes after the
      // rest of them.
      const unsigned long long gone = pass.subs - loaded.subs;
      pass.first_new = gone >= loaded.covered ? 0 : loaded.covered - gone;
      if (pass.adds == loaded.adds) {
        pass.unchanged = true;
        return 1;
      }
      // More unloads than the system loader's closes (others load and
      // unload too) mean reading again objects read before, maybe large
      // ones: that is put off while lookups are few.
      if (pass.may_wait && gone > system_closes - loaded.closes_seen) {
        pass.put_off = true;
        return 1;
      }
    }
  }
  if (pass.index >= pass.first_new && !put_object(info)) {
    pass.unreadable = true;
    return 1;
  }
  ++pass.index;
  return 0;
}

bool make_room(std::size_t words) noexcept {
  if (current.words != nullptr && (std::size_t{1} << current.word_bits) >= words) {
    std::memset(current.words, 0, (std::size_t{1} << current.word_bits) * sizeof(std::uint64_t));
    return true;
  }
  vemi::rt_free(current.words);
  current.words = static_cast<std::uint64_t *>(vemi::rt_calloc(words, sizeof(std::uint64_t)));
  if (current.words == nullptr)
    return false;
  current.word_bits = 0;
  while ((std::size_t{1} << current.word_bits) < words)
    ++current.word_bits;
  return true;
}

enum class Look { done, put_off, no_memory, unreadable };

// The size for the names put in so far; false past the largest.
bool grow(std::size_t &words) noexcept {
  while (words < most_words && (words * 64) / bits_per_name < loaded.names)
    words *= 2;
  return (words * 64) / bits_per_name >= loaded.names;
}

// Builds the filter afresh, or takes in what the host loaded since it last
// looked.
Look look(bool afresh, bool may_wait) noexcept {
  std::size_t words = current.words == nullptr ? first_words : std::size_t{1} << current.word_bits;
  for (;;) {
    if (afresh) {
      if (!make_room(words))
        return Look::no_memory;
      loaded.names = 0;
      loaded.capacity = (words * 64) / bits_per_name;
    }
    Pass pass{afresh, may_wait, 0, 0, 0, 0, false, false, false};
    dl_iterate_phdr(visit, &pass);
    if (pass.unreadable)
      return Look::unreadable;
    if (pass.put_off)
      return Look::put_off;
    if (loaded.names > loaded.capacity) {
      // Too many names for the filter to tell much: built afresh, which
      // drops the names of what was unloaded, and larger if that is not enough.
      if (afresh && !grow(words))
        return Look::unreadable;
      afresh = true;
      continue;
    }
    loaded.adds = pass.adds;
    loaded.subs = pass.subs;
    loaded.covered = pass.unchanged ? pass.first_new : pass.index;
    if (!pass.unchanged)
      loaded.closes_seen = system_closes;
    return Look::done;
  }
}

// The filter covers every object in the scope of a lookup through `module`.
bool ready_for(qx_module module) noexcept {
  if (current.filter_for == current.system_opens && current.words != nullptr)
    return true;
  if (loaded.looked && loaded.opens_seen == current.system_opens && !loaded.waiting)
    return false;
  if (loaded.off)
    return false;
  if (!loaded.handles_checked) {
    // The host's handle is its link map (read for the namespace's head below).
    link_map *map = nullptr;
    loaded.handles_checked = true;
    loaded.off = dlinfo(module, RTLD_DI_LINKMAP, &map) != 0 || map != module;
    if (loaded.off)
      return false;
  }
  const bool may_wait = !loaded.waiting || ++loaded.waited < most_waited;
  if (loaded.waiting && may_wait && loaded.opens_seen == current.system_opens)
    return false;
  // Without memory it tries again after the next open; an object it cannot
  // read (no hash table, one it does not know, too many names) turns it off.
  const Look result = look(!loaded.usable || current.words == nullptr, may_wait);
  loaded.looked = true;
  loaded.opens_seen = current.system_opens;
  loaded.off = result == Look::unreadable;
  loaded.waiting = result == Look::put_off;
  if (!loaded.waiting) {
    loaded.waited = 0;
    loaded.usable = result == Look::done;
  }
  current.filter_for = result == Look::done ? current.system_opens : 0;
  return result == Look::done;
}

// Whether a module's own tables may be read for its own definitions: the
// host's handles are its link maps, and no auditor (which may change what a
// lookup returns) was loaded at start-up. The host makes a namespace for
// each auditor there, and the first one raises the version of its debugger
// interface to 2; glibc before 2.35 does not, so there they are not read.
bool own_tables_readable(qx_module module) noexcept {
  if (loaded.own_checked)
    return loaded.own_readable;
  loaded.own_checked = true;
#if __GLIBC_PREREQ(2, 35)
  link_map *map = nullptr;
  loaded.own_readable = __atomic_load_n(&_r_debug.r_version, __ATOMIC_RELAXED) == 1 &&
                        dlinfo(module, RTLD_DI_LINKMAP, &map) == 0 && map == module;
#else
  (void)module;
#endif
  return loaded.own_readable;
}

// An address of a module's dynamic section: the host adjusts them by the
// load address in place where the section is writable, and leaves them where
// it is not; a value below the load address is one it left.
inline std::uintptr_t dynamic_address(const link_map *map, ElfW(Addr) value) noexcept {
  return value >= map->l_addr ? value : map->l_addr + value;
}

} // namespace

namespace vemi {

// The host looks a name up through a module in the module's scope, the
// module first; a definition of the module's own that its lookup takes
// without more ado (a global function or object of a plain version, no
// indirect function, thread variable or unique symbol, no filter module)
// is what the host returns, so it is read here. Anything else is asked.
namespace {

// The tables of a module's dynamic section that a lookup reads.
struct OwnTables {
  ElfW(Addr) gnu, symbols, strings, versions;
};

// False for a filter module, whose filtees come before it.
bool read_own_tables(const link_map *map, OwnTables &tables) noexcept {
  tables = {};
  for (const ElfW(Dyn) *entry = map->l_ld; entry->d_tag != DT_NULL; ++entry) {
    const ElfW(Addr) value = entry->d_un.d_ptr;
    switch (entry->d_tag) {
    case DT_GNU_HASH:
      tables.gnu = dynamic_address(map, value);
      break;
    case DT_SYMTAB:
      tables.symbols = dynamic_address(map, value);
      break;
    case DT_STRTAB:
      tables.strings = dynamic_address(map, value);
      break;
    case DT_VERSYM:
      tables.versions = dynamic_address(map, value);
      break;
    case DT_FILTER:
    case DT_AUXILIARY:
      return false;
    default:
      break;
    }
  }
  return tables.gnu != 0 && tables.symbols != 0 && tables.strings != 0;
}

// A definition the host's lookup takes as it is: defined, not absolute, a
// global function, object or untyped symbol of no version of its own.
bool taken_as_it_is(const ElfW(Sym) & symbol, const OwnTables &tables,
                    std::uint32_t index) noexcept {
  const unsigned type = ELF64_ST_TYPE(symbol.st_info);
  if (symbol.st_shndx == SHN_UNDEF || symbol.st_shndx == SHN_ABS || symbol.st_value == 0 ||
      ELF64_ST_BIND(symbol.st_info) != STB_GLOBAL ||
      (type != STT_FUNC && type != STT_OBJECT && type != STT_NOTYPE))
    return false;
  // Version indexes past 1 are versions of the module's own; the top bit hides.
  return tables.versions == 0 || reinterpret_cast<const ElfW(Half) *>(tables.versions)[index] <= 1;
}

void *own_definition(const link_map *map, const char *name, std::uint32_t h) noexcept {
  OwnTables tables;
  if (!read_own_tables(map, tables))
    return nullptr;
  const auto *header = reinterpret_cast<const std::uint32_t *>(tables.gnu);
  const std::uint32_t buckets = header[0], first_symbol = header[1], bloom_words = header[2];
  if (buckets == 0 || bloom_words == 0)
    return nullptr;
  const auto *bloom = reinterpret_cast<const ElfW(Addr) *>(header + 4);
  constexpr unsigned word_bits = sizeof(ElfW(Addr)) * 8;
  const ElfW(Addr) word = bloom[(h / word_bits) & (bloom_words - 1)];
  if (((word >> (h % word_bits)) & (word >> ((h >> header[3]) % word_bits)) & 1) == 0)
    return nullptr;
  const auto *bucket = reinterpret_cast<const std::uint32_t *>(bloom + bloom_words);
  std::uint32_t index = bucket[h % buckets];
  if (index < first_symbol)
    return nullptr;
  const std::uint32_t *chain = bucket + buckets - first_symbol;
  const auto *symbol = reinterpret_cast<const ElfW(Sym) *>(tables.symbols);
  const char *text = reinterpret_cast<const char *>(tables.strings);
  // The first definition of the name in the chain is the host's answer.
  for (;; ++index) {
    const std::uint32_t link = chain[index];
    if (((link ^ h) >> 1) == 0 && std::strcmp(text + symbol[index].st_name, name) == 0)
      return taken_as_it_is(symbol[index], tables, index)
                 ? reinterpret_cast<void *>(map->l_addr + symbol[index].st_value)
                 : nullptr;
    if ((link & 1) != 0)
      return nullptr;
  }
}

// The first object of a namespace (the program): its scope begins elsewhere.
inline bool heads_its_namespace(const link_map *map) noexcept {
  return __atomic_load_n(&map->l_prev, __ATOMIC_RELAXED) == nullptr;
}

} // namespace

void *host_own_definition(qx_module module, const char *name, std::size_t length) noexcept {
  const auto *map = static_cast<const link_map *>(module);
  if (!own_tables_readable(module) || heads_its_namespace(map))
    return nullptr;
  return own_definition(map, name, gnu_hash(name, length));
}

// A lookup through a module searches the module and its dependencies, all
// loaded when it was opened and held while it is open; every system-loader
// open since the filter last looked makes it look again, and a look covers
// every object then listed. So a name the filter has not got is defined by
// no object of the scope, and the host's lookup of it would fail. The first
// object of a namespace (the program) is not so: its scope takes in every
// module opened with global symbols, also by others, so it is always asked.
// A definition of the module's own is the host's answer whatever else is
// loaded: while the filter waits for a look at the host's list (an open came
// since it last looked), that definition is read first, and the look is made
// only when there is none.
HostAnswer host_answer(qx_module module, const char *name, std::size_t length) noexcept {
  const auto *map = static_cast<const link_map *>(module);
  const std::uint32_t h = gnu_hash(name, length);
  const bool own = own_tables_readable(module) && !heads_its_namespace(map);
  const bool stale = current.words != nullptr && current.filter_for != current.system_opens;
  if (own && stale)
    if (void *found = own_definition(map, name, h))
      return {false, found};
  const bool filtered = ready_for(module);
  if (heads_its_namespace(map))
    return {false, nullptr};
  if (filtered && !filter_has(h >> 1))
    return {true, nullptr};
  return {false, own && !stale ? own_definition(map, name, h) : nullptr};
}

bool host_may_define(qx_module module, const char *name, std::size_t length) noexcept {
  return !host_answer(module, name, length).absent;
}

void forget_loaded_names() noexcept {
  rt_free(current.words);
  current.words = nullptr;
  current.word_bits = 0;
  current.filter_for = 0;
  loaded = LoadedNames{};
}

// The filter goes with the library when it is unloaded, unless another
// thread is inside the library (then the process is ending anyway).
[[gnu::destructor]] void free_loaded_names_at_unload() noexcept {
#ifdef VEMI_THREAD_SAFE
  if (!state.api_lock.try_lock())
    return;
  forget_loaded_names();
  state.api_lock.unlock();
#else
  forget_loaded_names();
#endif
}

bool loaded_names_ready() noexcept {
  return current.filter_for == current.system_opens && current.words != nullptr;
}

} // namespace vemi

#endif
