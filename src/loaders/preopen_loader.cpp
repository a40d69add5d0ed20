// The preloaded-symbol loader "qx_preopen": modules whose symbol tables the
// program linked into itself.
#include <cstring>

#include "foundation/alloc_seam.hpp"
#include "foundation/error.hpp"
#include "foundation/hash.hpp"
#include "loaders/preopen_loader.hpp"
#include "loaders/registry.hpp"
#include "state.hpp"

using vemi::state;

namespace {

constexpr char program_name[] = "@PROGRAM@";
constexpr char init_entry_name[] = "@INIT@";

void free_chain() noexcept {
  ++state.preload_generation;
  symlist_chain *node = state.preloaded_tables;
  while (node != nullptr) {
    symlist_chain *next = node->next;
    vemi::rt_free(node->index);
    vemi::rt_free(node);
    node = next;
  }
  state.preloaded_tables = nullptr;
}

// Where a symbol search in `table` begins: past the originator entry, the
// init entry and the entry after them, normally the first module entry.
// 0 when the terminator lies before that place.
std::size_t search_start(const qx_dlsymlist *table) noexcept {
  if (table[1].name == nullptr)
    return 0;
  const std::size_t start = std::strcmp(table[1].name, init_entry_name) == 0 ? 3 : 2;
  return start == 3 && table[2].name == nullptr ? 0 : start;
}

// The index of a table: open addressing over a power-of-two number of slots,
// each the entry's position + 1 (0: empty) with the upper half of the name's
// hash above it. It holds, for every name, the first entry of that name from
// the search start on, so it answers as the walk from there does. Tables
// below this size are walked: that is as fast, and costs no allocation.
constexpr std::size_t indexed_size = 64;

std::uint64_t *find_slot(std::uint64_t *index, std::size_t mask, const qx_dlsymlist *table,
                         const char *name) noexcept {
  const std::uint64_t hash = vemi::hash_text(name);
  const std::uint64_t tag = hash >> 32;
  for (std::size_t slot = static_cast<std::size_t>(hash) & mask;; slot = (slot + 1) & mask) {
    const std::uint64_t entry = index[slot];
    if (entry == 0)
      return &index[slot];
    const char *there = table[(entry & 0xffffffffU) - 1].name;
    if ((entry >> 32) == tag && there != nullptr && std::strcmp(there, name) == 0)
      return &index[slot];
  }
}

void build_index(symlist_chain *node) noexcept {
  const qx_dlsymlist *table = node->symlist;
  const std::size_t start = search_start(table);
  if (start == 0)
    return;
  std::size_t count = 0;
  while (table[start + count].name != nullptr)
    ++count;
  if (count < indexed_size || count > 0x3fffffffU)
    return;
  std::size_t slots = 1;
  while (slots < 2 * count)
    slots *= 2;
  // Without memory for it the table is walked: the index is only a shortcut.
  auto *index = static_cast<std::uint64_t *>(vemi::rt_calloc(slots, sizeof(std::uint64_t)));
  if (index == nullptr)
    return;
  for (std::size_t i = start; table[i].name != nullptr; ++i) {
    std::uint64_t *slot = find_slot(index, slots - 1, table, table[i].name);
    if (*slot == 0)
      *slot = (vemi::hash_text(table[i].name) >> 32) << 32 | (i + 1);
  }
  node->index = index;
  node->index_mask = slots - 1;
}

// Links a table at the head of the chain and runs its init entry.
int add_symlist(const qx_dlsymlist *table) noexcept {
  for (symlist_chain *node = state.preloaded_tables; node != nullptr; node = node->next)
    if (node->symlist == table)
      return 0;
  auto *node = static_cast<symlist_chain *>(qx__zalloc(sizeof(symlist_chain)));
  if (node == nullptr)
    return 1;
  node->symlist = table;
  node->next = state.preloaded_tables;
  state.preloaded_tables = node;
  // An init entry without an address has nothing to call.
  const unsigned long generation = state.preload_generation;
  if (table[1].name != nullptr && table[1].address != nullptr &&
      std::strcmp(table[1].name, init_entry_name) == 0)
    reinterpret_cast<void (*)()>(table[1].address)();
  // After the init entry, which may fill in the table (and may even have
  // reset the chain). From here on the table must not change while it is
  // registered.
  if (state.preload_generation == generation)
    build_index(node);
  return 0;
}

int reset_chain() noexcept {
  free_chain();
  return state.default_preloaded_table != nullptr ? add_symlist(state.default_preloaded_table) : 0;
}

int start_preloaded_loader(qx_user_data) { return reset_chain(); }

int stop_preloaded_loader(qx_user_data) {
  state.preopen_loader_record = nullptr;
  free_chain();
  return 0;
}

// The module entry of `filename` and the table that holds it, or null.
const qx_dlsymlist *find_module(const char *filename, const qx_dlsymlist **ptable) noexcept {
  if (filename == nullptr)
    filename = program_name;
  for (symlist_chain *node = state.preloaded_tables; node != nullptr; node = node->next) {
    for (const qx_dlsymlist *entry = node->symlist; entry->name != nullptr; ++entry) {
      // A module counts as present only when a named entry with an address follows it.
      if (entry->address == nullptr && std::strcmp(entry->name, filename) == 0 &&
          entry[1].address != nullptr && entry[1].name != nullptr) {
        *ptable = node->symlist;
        return entry;
      }
    }
  }
  return nullptr;
}

qx_module open_preloaded_module(qx_user_data, const char *filename, qx_dladvise *) {
  if (state.preloaded_tables == nullptr) {
    vemi::set_error(QX_ERROR_NO_SYMBOLS);
    return nullptr;
  }
  const qx_dlsymlist *table = nullptr;
  if (find_module(filename, &table) != nullptr)
    return const_cast<qx_dlsymlist *>(table);
  vemi::set_error(QX_ERROR_FILE_NOT_FOUND);
  return nullptr;
}

int close_preloaded_module(qx_user_data, qx_module) { return 0; }

// The address of `name` in the preloaded table `module`; null without a
// message when it is not there.
void *find_in_table(qx_module module, const char *name, bool &found) noexcept {
  const auto *table = static_cast<const qx_dlsymlist *>(module);
  found = false;
  // Pass over the originator entry, the init entry and the table's first
  // module entry. Every module of one table shares one name space.
  const std::size_t start = search_start(table);
  if (start == 0)
    return nullptr;
  for (symlist_chain *node = state.preloaded_tables; node != nullptr; node = node->next) {
    if (node->symlist != table)
      continue;
    if (node->index == nullptr)
      break;
    const std::uint64_t entry = *find_slot(node->index, node->index_mask, table, name);
    if (entry == 0)
      return nullptr;
    found = true;
    return table[(entry & 0xffffffffU) - 1].address;
  }
  for (const qx_dlsymlist *entry = table + start; entry->name != nullptr; ++entry)
    if (std::strcmp(entry->name, name) == 0) {
      found = true;
      return entry->address;
    }
  return nullptr;
}

void *find_preloaded_symbol(qx_user_data, qx_module module, const char *name) {
  bool found;
  void *address = find_in_table(module, name, found);
  if (!found)
    vemi::set_error(QX_ERROR_SYMBOL_NOT_FOUND);
  return address;
}

} // namespace

namespace vemi {

const qx_dlsymlist *find_preloaded_module(const char *archive_name) noexcept {
  const qx_dlsymlist *table = nullptr;
  return find_module(archive_name, &table);
}

bool is_preloaded_find(qx_find_sym *find_sym) noexcept { return find_sym == find_preloaded_symbol; }

void *preloaded_find_quietly(qx_module module, const char *name) noexcept {
  bool found;
  return find_in_table(module, name, found);
}

void *preloaded_find(qx_module module, const char *name, bool &found) noexcept {
  return find_in_table(module, name, found);
}

} // namespace vemi

extern "C" {

const qx_dlvtable *preopen_QXX_get_vtable(qx_user_data loader_data) {
  vemi::ApiLock lock;
  static constexpr qx_dlvtable model = {vemi::preopen_loader_name, nullptr,
                                        open_preloaded_module,     close_preloaded_module,
                                        find_preloaded_symbol,     start_preloaded_loader,
                                        stop_preloaded_loader,     nullptr,
                                        QX_DLLOADER_PREPEND};
  return vemi::built_in_record(state.preopen_loader_record, model, loader_data);
}

int qx_dlpreload(const qx_dlsymlist *preloaded) {
  vemi::ApiLock lock;
  return preloaded != nullptr ? add_symlist(preloaded) : reset_chain();
}

int qx_dlpreload_default(const qx_dlsymlist *preloaded) {
  vemi::ApiLock lock;
  state.default_preloaded_table = preloaded;
  return 0;
}

} // extern "C"
