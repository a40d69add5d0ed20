#include "modules/handle_index.hpp"

#include <cstdint>
#include <cstring>

#include "foundation/hash.hpp"
#include "modules/handle_record.hpp"
#include "state.hpp"

namespace vemi {

namespace {

constexpr unsigned capacity = HandleIndex::capacity;
constexpr unsigned mask = capacity - 1;

std::uint64_t hash_name(const char *name) noexcept { return hash_text(name); }

std::uint64_t hash_address(const void *p) noexcept {
  auto x = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(p));
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdULL;
  x ^= x >> 33;
  return x;
}

// The hash of the file name is kept in the handle when it is indexed.
unsigned name_slot(const qx_dlhandle *handle) noexcept {
  return static_cast<unsigned>(handle->filename_hash) & mask;
}
unsigned address_slot(const qx_dlhandle *handle) noexcept {
  return static_cast<unsigned>(hash_address(handle)) & mask;
}

// Linear probing with backward-shift deletion: no tombstones.
void table_insert(qx_dlhandle **table, unsigned slot, qx_dlhandle *handle) noexcept {
  while (table[slot] != nullptr)
    slot = (slot + 1) & mask;
  table[slot] = handle;
}

// By file name: among handles of one name (a loader that opens the name again
// while it opens it) the newest comes first on the probe run, as on the list.
// All of them share one home slot, so the older ones stay reachable.
void name_insert(qx_dlhandle **table, qx_dlhandle *handle) noexcept {
  for (unsigned slot = name_slot(handle);; slot = (slot + 1) & mask) {
    qx_dlhandle *there = table[slot];
    if (there == nullptr) {
      table[slot] = handle;
      return;
    }
    if (there->filename_hash == handle->filename_hash &&
        std::strcmp(there->info.filename, handle->info.filename) == 0) {
      table[slot] = handle;
      handle = there;
    }
  }
}

template <class SlotOf>
void table_erase(qx_dlhandle **table, unsigned slot, const qx_dlhandle *handle,
                 SlotOf slot_of) noexcept {
  while (table[slot] != handle) {
    if (table[slot] == nullptr)
      return;
    slot = (slot + 1) & mask;
  }
  table[slot] = nullptr;
  for (unsigned next = (slot + 1) & mask; table[next] != nullptr; next = (next + 1) & mask) {
    unsigned home = slot_of(table[next]);
    // Move the entry back when its home does not lie in (slot, next].
    if (((next - home) & mask) >= ((next - slot) & mask)) {
      table[slot] = table[next];
      table[next] = nullptr;
      slot = next;
    }
  }
}

void index_insert(qx_dlhandle *handle) noexcept {
  HandleIndex &index = state.handle_index;
  if (index.overflow)
    return;
  if (index.count + 1 > capacity / 2) {
    // Too many handles for the table: fall back to walking the list until
    // it is empty again.
    index.overflow = true;
    return;
  }
  ++index.count;
  table_insert(index.by_address, address_slot(handle), handle);
  if (handle->info.filename != nullptr) {
    handle->filename_hash = hash_name(handle->info.filename);
    name_insert(index.by_name, handle);
  }
}

void index_erase(qx_dlhandle *handle) noexcept {
  HandleIndex &index = state.handle_index;
  if (index.overflow)
    return;
  --index.count;
  table_erase(index.by_address, address_slot(handle), handle, address_slot);
  if (handle->info.filename != nullptr)
    table_erase(index.by_name, name_slot(handle), handle, name_slot);
}

void index_reset() noexcept {
  HandleIndex &index = state.handle_index;
  std::memset(index.by_name, 0, sizeof index.by_name);
  std::memset(index.by_address, 0, sizeof index.by_address);
  index.count = 0;
  index.overflow = false;
  index.recent = nullptr;
}

// The list may have been changed behind the index's back (tests link records
// by hand): when its head is not the one the index last saw, rebuild.
void sync() noexcept {
  HandleIndex &index = state.handle_index;
  if (state.open_handles == index.head)
    return;
  index_reset();
  qx_dlhandle *previous = nullptr;
  for (qx_dlhandle *handle = state.open_handles; handle != nullptr; handle = handle->next) {
    handle->prev = previous;
    previous = handle;
  }
  // Oldest first, so that the newest of one file name ends up first.
  for (qx_dlhandle *handle = previous; handle != nullptr; handle = handle->prev)
    index_insert(handle);
  index.head = state.open_handles;
}

bool same_filename(const char *a, const char *b) noexcept {
  return a == b || (a != nullptr && b != nullptr && std::strcmp(a, b) == 0);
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
  if (state.open_handles == nullptr && state.handle_index.overflow)
    index_reset();
}

void clear_open_handles() noexcept {
  state.open_handles = nullptr;
  state.handle_index.head = nullptr;
  index_reset();
}

qx_dlhandle *find_open_handle(const char *filename) noexcept {
  sync();
  HandleIndex &index = state.handle_index;
  // File names are unique on the list: the handle last found or linked is the
  // answer when its name matches, and a repeated open is spared the hash.
  if (filename != nullptr && index.recent != nullptr &&
      std::strcmp(index.recent->info.filename, filename) == 0)
    return index.recent;
  if (filename == nullptr || index.overflow) {
    for (qx_dlhandle *handle = state.open_handles; handle != nullptr; handle = handle->next)
      if (same_filename(handle->info.filename, filename))
        return handle;
    return nullptr;
  }
  const std::uint64_t hash = hash_name(filename);
  for (unsigned slot = static_cast<unsigned>(hash) & mask; index.by_name[slot] != nullptr;
       slot = (slot + 1) & mask)
    if (index.by_name[slot]->filename_hash == hash &&
        std::strcmp(index.by_name[slot]->info.filename, filename) == 0)
      return index.recent = index.by_name[slot];
  return nullptr;
}

bool is_open_handle(const qx_dlhandle *handle) noexcept {
  sync();
  const HandleIndex &index = state.handle_index;
  if (index.overflow) {
    for (const qx_dlhandle *open = state.open_handles; open != nullptr; open = open->next)
      if (open == handle)
        return true;
    return false;
  }
  for (unsigned slot = static_cast<unsigned>(hash_address(handle)) & mask;
       index.by_address[slot] != nullptr; slot = (slot + 1) & mask)
    if (index.by_address[slot] == handle)
      return true;
  return false;
}

} // namespace vemi
