#include "modules/handle_index.hpp"

#include <cstdint>
#include <cstring>

#include "foundation/alloc_seam.hpp"
#include "foundation/hash.hpp"
#include "host/paths.hpp"
#include "modules/handle_record.hpp"
#include "state.hpp"

namespace vemi {

// Two open-addressed tables of one size in one block: by file name and by
// address. Linear probing, at most half full.
struct HandleTable {
  unsigned capacity; // a power of two
  unsigned mask;
  HandleTable *retired_next;
  qx_dlhandle **by_name;
  qx_dlhandle **by_address;
};

namespace {

constexpr unsigned first_capacity = 64;

// File names as the host compares them: on Windows "A.dll" is "a.DLL".
std::uint64_t hash_name(const char *name) noexcept { return file_name_hash(name); }

std::uint64_t hash_address(const void *p) noexcept {
  auto x = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(p));
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdULL;
  x ^= x >> 33;
  return x;
}

// A table with every slot empty, through the seam but without the
// out-of-memory hook: a table that cannot be had is answered by walking the
// list. Null when out of memory.
HandleTable *new_table(unsigned capacity) noexcept {
  const std::size_t slots = 2 * static_cast<std::size_t>(capacity);
  void *block = rt_calloc(1, sizeof(HandleTable) + slots * sizeof(qx_dlhandle *));
  if (block == nullptr)
    return nullptr;
  auto *table = static_cast<HandleTable *>(block);
  table->capacity = capacity;
  table->mask = capacity - 1;
  table->by_name = reinterpret_cast<qx_dlhandle **>(table + 1);
  table->by_address = table->by_name + capacity;
  return table;
}

HandleTable *current() noexcept { return state.handle_index.table.load(std::memory_order_acquire); }

// The hash of the file name is kept in the handle when it is indexed.
unsigned name_slot(const HandleTable &table, const qx_dlhandle *handle) noexcept {
  return static_cast<unsigned>(handle->filename_hash) & table.mask;
}
unsigned address_slot(const HandleTable &table, const qx_dlhandle *handle) noexcept {
  return static_cast<unsigned>(hash_address(handle)) & table.mask;
}

void address_insert(HandleTable &table, qx_dlhandle *handle) noexcept {
  unsigned slot = address_slot(table, handle);
  while (table.by_address[slot] != nullptr)
    slot = (slot + 1) & table.mask;
  table.by_address[slot] = handle;
}

// By file name: among handles of one name (a loader that opens the name again
// while it opens it) the newest comes first on the probe run, as on the list.
// All of them share one home slot, so the older ones stay reachable.
void name_insert(HandleTable &table, qx_dlhandle *handle) noexcept {
  for (unsigned slot = name_slot(table, handle);; slot = (slot + 1) & table.mask) {
    qx_dlhandle *there = table.by_name[slot];
    if (there == nullptr) {
      table.by_name[slot] = handle;
      return;
    }
    if (there->filename_hash == handle->filename_hash &&
        same_file_name(there->info.filename, handle->info.filename)) {
      table.by_name[slot] = handle;
      handle = there;
    }
  }
}

void table_insert(HandleTable &table, qx_dlhandle *handle) noexcept {
  address_insert(table, handle);
  if (handle->info.filename != nullptr) {
    handle->filename_hash = hash_name(handle->info.filename);
    name_insert(table, handle);
  }
}

// Backward-shift deletion: no tombstones.
template <class SlotOf>
void slots_erase(const HandleTable &table, qx_dlhandle **slots, unsigned slot,
                 const qx_dlhandle *handle, SlotOf slot_of) noexcept {
  const unsigned mask = table.mask;
  while (slots[slot] != handle) {
    if (slots[slot] == nullptr)
      return;
    slot = (slot + 1) & mask;
  }
  slots[slot] = nullptr;
  for (unsigned next = (slot + 1) & mask; slots[next] != nullptr; next = (next + 1) & mask) {
    unsigned home = slot_of(table, slots[next]);
    // Move the entry back when its home does not lie in (slot, next].
    if (((next - home) & mask) >= ((next - slot) & mask)) {
      slots[slot] = slots[next];
      slots[next] = nullptr;
      slot = next;
    }
  }
}

void table_erase(HandleTable &table, const qx_dlhandle *handle) noexcept {
  slots_erase(table, table.by_address, address_slot(table, handle), handle, address_slot);
  if (handle->info.filename != nullptr)
    slots_erase(table, table.by_name, name_slot(table, handle), handle, name_slot);
}

// Takes the table out of use: readers that loaded it may still read it, so it
// is kept, unchanged, until the list is empty.
void retire_table() noexcept {
  HandleIndex &index = state.handle_index;
  HandleTable *old = index.table.load(std::memory_order_relaxed);
  index.table.store(nullptr, std::memory_order_release);
  index.count = 0;
  if (old != nullptr) {
    old->retired_next = index.retired;
    index.retired = old;
  }
}

// Frees every table; the index walks until the next handle is linked.
void free_tables() noexcept {
  HandleIndex &index = state.handle_index;
  retire_table();
  while (HandleTable *old = index.retired) {
    index.retired = old->retired_next;
    rt_free(old);
  }
  index.recent = nullptr;
}

// With the list empty: every table is freed but one of the first size, which
// is empty and serves the next opens.
void release_tables() noexcept {
  HandleIndex &index = state.handle_index;
  HandleTable *table = index.table.load(std::memory_order_relaxed);
  if (table != nullptr && table->capacity == first_capacity) {
    index.table.store(nullptr, std::memory_order_relaxed);
    free_tables();
    index.table.store(table, std::memory_order_release);
  } else {
    free_tables();
  }
}

// Indexes the whole list, oldest first so that the newest of one file name
// ends up first, in a new table large enough for it and `extra` more, which
// is published whole. Without memory for it the list is walked.
void rebuild(unsigned extra) noexcept {
  HandleIndex &index = state.handle_index;
  unsigned count = 0;
  qx_dlhandle *oldest = nullptr;
  for (qx_dlhandle *handle = state.open_handles; handle != nullptr; handle = handle->next) {
    ++count;
    oldest = handle;
  }
  retire_table();
  if (count == 0)
    return;
  unsigned capacity = first_capacity;
  while (capacity / 2 < count + extra)
    capacity *= 2;
  HandleTable *table = new_table(capacity);
  if (table == nullptr)
    return;
  for (qx_dlhandle *handle = oldest; handle != nullptr; handle = handle->prev)
    table_insert(*table, handle);
  index.count = count;
  index.table.store(table, std::memory_order_release);
}

void index_insert(qx_dlhandle *handle) noexcept {
  HandleIndex &index = state.handle_index;
  HandleTable *table = index.table.load(std::memory_order_relaxed);
  if (table == nullptr || index.count + 1 > table->capacity / 2) {
    // Twice as large, through the list, which holds `handle` already.
    rebuild(index.count + 1);
    return;
  }
  ++index.count;
  table_insert(*table, handle);
}

void index_erase(qx_dlhandle *handle) noexcept {
  HandleIndex &index = state.handle_index;
  if (HandleTable *table = index.table.load(std::memory_order_relaxed)) {
    --index.count;
    table_erase(*table, handle);
  }
}

// The list may have been changed behind the index's back (tests link records
// by hand): when its head is not the one the index last saw, rebuild.
void sync() noexcept {
  HandleIndex &index = state.handle_index;
  if (state.open_handles == index.head)
    return;
  qx_dlhandle *previous = nullptr;
  for (qx_dlhandle *handle = state.open_handles; handle != nullptr; handle = handle->next) {
    handle->prev = previous;
    previous = handle;
  }
  index.recent = nullptr;
  rebuild(0);
  index.head = state.open_handles;
}

bool same_filename(const char *a, const char *b) noexcept {
  return a == b || (a != nullptr && b != nullptr && same_file_name(a, b));
}

} // namespace

void link_open_handle(qx_dlhandle *handle) noexcept {
  sync();
  handle->prev = nullptr;
  handle->next = state.open_handles;
  if (handle->next != nullptr)
    handle->next->prev = handle;
  state.open_handles = handle;
  state.handle_index.head = handle;
  index_insert(handle);
  if (handle->info.filename != nullptr)
    state.handle_index.recent = handle;
}

void unlink_open_handle(qx_dlhandle *handle) noexcept {
  sync();
  if (handle->prev != nullptr)
    handle->prev->next = handle->next;
  else
    state.open_handles = handle->next;
  if (handle->next != nullptr)
    handle->next->prev = handle->prev;
  state.handle_index.head = state.open_handles;
  if (state.handle_index.recent == handle)
    state.handle_index.recent = nullptr;
  index_erase(handle);
  if (state.open_handles == nullptr)
    release_tables();
}

void clear_open_handles() noexcept {
  state.open_handles = nullptr;
  state.handle_index.head = nullptr;
  free_tables();
}

qx_dlhandle *find_open_handle(const char *filename) noexcept {
  sync();
  HandleIndex &index = state.handle_index;
  // File names are unique on the list: the handle last found or linked is the
  // answer when its name matches, and a repeated open is spared the hash.
  if (filename != nullptr && index.recent != nullptr &&
      same_file_name(index.recent->info.filename, filename))
    return index.recent;
  const HandleTable *table = current();
  if (filename == nullptr || table == nullptr) {
    for (qx_dlhandle *handle = state.open_handles; handle != nullptr; handle = handle->next)
      if (same_filename(handle->info.filename, filename))
        return handle;
    return nullptr;
  }
  const std::uint64_t hash = hash_name(filename);
  for (unsigned slot = static_cast<unsigned>(hash) & table->mask; table->by_name[slot] != nullptr;
       slot = (slot + 1) & table->mask)
    if (table->by_name[slot]->filename_hash == hash &&
        same_file_name(table->by_name[slot]->info.filename, filename))
      return index.recent = table->by_name[slot];
  return nullptr;
}

bool is_open_handle(const qx_dlhandle *handle) noexcept {
  sync();
  const HandleTable *table = current();
  if (table == nullptr) {
    for (const qx_dlhandle *open = state.open_handles; open != nullptr; open = open->next)
      if (open == handle)
        return true;
    return false;
  }
  for (unsigned slot = static_cast<unsigned>(hash_address(handle)) & table->mask;
       table->by_address[slot] != nullptr; slot = (slot + 1) & table->mask)
    if (table->by_address[slot] == handle)
      return true;
  return false;
}

unsigned open_handle_index_capacity() noexcept {
  const HandleTable *table = current();
  return table != nullptr ? table->capacity : 0;
}

namespace {

// The tables go with the library when it is unloaded: the host's dlclose
// would otherwise leave them behind, out of anybody's reach. The index then
// walks the list, so a call that comes later (the process ends while threads
// still call) still finds its handles; while another thread is inside the
// library, the tables stay.
[[gnu::destructor]] void free_tables_at_unload() noexcept {
#ifdef VEMI_THREAD_SAFE
  if (!state.api_lock.try_lock())
    return;
  free_tables();
  state.api_lock.unlock();
#else
  free_tables();
#endif
}

} // namespace

} // namespace vemi
