// Symbol lookup: the module-local name first, then the plain name; the
// answers of the built-in loaders are remembered with the handle.
#include <cstdint>
#include <cstring>

#include "foundation/error.hpp"
#include "foundation/hash.hpp"
#include "foundation/memory.hpp"
#include "loaders/registry.hpp"
#include "modules/answers.hpp"
#include "modules/handle_index.hpp"
#include "modules/handle_record.hpp"
#include "modules/observer.hpp"
#include "state.hpp"

namespace {

constexpr char module_infix[] = "_QXX_";
constexpr std::size_t module_infix_length = sizeof module_infix - 1;
constexpr std::size_t fixed_name_buffer = 128;

// Names are short: up to 16 bytes are moved with two overlapping loads and
// stores of the widest size that fits, longer ones with memcpy.
template <class Word>
[[gnu::always_inline]] inline void copy_overlapping(char *out, const char *text,
                                                    std::size_t n) noexcept {
  Word head, tail;
  std::memcpy(&head, text, sizeof(Word));
  std::memcpy(&tail, text + n - sizeof(Word), sizeof(Word));
  std::memcpy(out, &head, sizeof(Word));
  std::memcpy(out + n - sizeof(Word), &tail, sizeof(Word));
}

[[gnu::always_inline]] inline char *append(char *out, const char *text,
                                           std::size_t length) noexcept {
  if (length >= 8) {
    if (length <= 16)
      copy_overlapping<std::uint64_t>(out, text, length);
    else
      std::memcpy(out, text, length);
  } else if (length >= 4) {
    copy_overlapping<std::uint32_t>(out, text, length);
  } else {
    for (std::size_t i = 0; i < length; ++i)
      out[i] = text[i];
  }
  return out + length;
}

// The parts of the names of one lookup, with their lengths.
struct NameParts {
  const char *prefix;
  std::size_t prefix_length;
  const char *module_name; // null: no module-local form
  std::size_t module_length;
  const char *symbol;
  std::size_t symbol_length;
};

// How the handle's loader is asked. The built-in loaders are asked for the
// module-local form without a message, since the failure of that attempt is
// discarded; every other loader through its find_sym, its message then put back.
enum class Asking { loader, system, preloaded };

Asking asking_of(const qx_dlvtable *loader) noexcept {
  if (vemi::is_system_find(loader->find_sym))
    return Asking::system;
  if (vemi::is_preloaded_find(loader->find_sym))
    return Asking::preloaded;
  return Asking::loader;
}

// The answer of one lookup: the address, and whether the name was found
// (a found name may have a null address, and then leaves the last error as it was).
struct Reply {
  void *address;
  bool found;
};

[[gnu::always_inline]] inline void *ask_first(Asking asking, const qx_dlvtable *loader,
                                              qx_module module, const char *name,
                                              std::size_t length) noexcept {
  switch (asking) {
  case Asking::system:
    return vemi::system_find_quietly(loader, module, name, length);
  case Asking::preloaded:
    return vemi::preloaded_find_quietly(module, name);
  case Asking::loader:
    break;
  }
  const vemi::SavedError saved;
  void *address = loader->find_sym(loader->loader_data, module, name);
  if (address == nullptr)
    saved.restore();
  return address;
}

[[gnu::always_inline]] inline Reply ask_plain(Asking asking, const qx_dlvtable *loader,
                                              qx_module module, const char *name,
                                              std::size_t length) noexcept {
  if (asking == Asking::preloaded) {
    bool found;
    void *address = vemi::preloaded_find(module, name, found);
    if (!found)
      vemi::set_error(QX_ERROR_SYMBOL_NOT_FOUND);
    return {address, found};
  }
  if (asking == Asking::system)
    if (void *own = vemi::system_find_own(loader, module, name, length))
      return {own, true};
  // The system loader's find_sym sets the last error on every null: the
  // host's message, or none for a name whose value is null. Either way a
  // later lookup of the name sets the same again, so a null counts as a miss.
  void *address = loader->find_sym(loader->loader_data, module, name);
  return {address, address != nullptr};
}

// Asks the loader for the module-local form, then for the plain one, both
// built in `name`, which has room for the longer.
[[gnu::always_inline]] inline Reply find_both(Asking asking, const qx_dlvtable *loader,
                                              qx_dlhandle *handle, NameParts parts,
                                              char *name) noexcept {
  char *after_prefix = append(name, parts.prefix, parts.prefix_length);
  if (parts.module_name != nullptr) {
    char *out = append(after_prefix, parts.module_name, parts.module_length);
    out = append(out, module_infix, module_infix_length);
    append(out, parts.symbol, parts.symbol_length + 1); // with its terminator
    const std::size_t length = static_cast<std::size_t>(out - name) + parts.symbol_length;
    if (void *address = ask_first(asking, loader, handle->module, name, length))
      return {address, true};
  }
  append(after_prefix, parts.symbol, parts.symbol_length + 1);
  return ask_plain(asking, loader, handle->module, name, parts.prefix_length + parts.symbol_length);
}

// Names too long for the call's own buffer: one heap block serves both.
// Without it, the lookup fails with "internal buffer overflow".
[[gnu::noinline]] bool find_both_long(Asking asking, const qx_dlvtable *loader, qx_dlhandle *handle,
                                      NameParts parts, std::size_t needed, Reply &reply) noexcept {
  vemi::owned_str heap(static_cast<char *>(qx__malloc(needed + 1)));
  if (!heap) {
    vemi::set_error(QX_ERROR_BUFFER_OVERFLOW);
    return false;
  }
  reply = find_both(asking, loader, handle, parts, heap.get());
  return true;
}

// Whether the answers of lookups through `handle` are remembered. The scope a
// lookup through an open handle searches cannot change while the handle is
// open (the host searches the module and its own dependencies, loaded with
// it; a preloaded table must not change while it is registered), so a
// remembered answer is exactly what the loader would answer again. Not so for
// the program itself, opened through the host: its scope grows and shrinks
// with every module opened with global symbols. Loaders of the program's own
// are asked every time: the library cannot know that their answers are stable.
bool remembers(const qx_dlhandle *handle, const qx_dlvtable *loader, Asking asking) noexcept {
  if (loader->sym_prefix != nullptr)
    return false;
  switch (asking) {
  case Asking::system:
    return loader == vemi::state.dlopen_loader_record && handle->info.filename != nullptr;
  case Asking::preloaded:
    return loader == vemi::state.preopen_loader_record;
  case Asking::loader:
    break;
  }
  return false;
}

// Gives a remembered answer as the loader gave it: the address, or the
// message of the miss as the last error (a host message as a fresh copy, so
// that it lasts as the first one did).
void *replay(const vemi::Answer &answer) noexcept {
  if (answer.found)
    return answer.address;
  qx__set_last_error(answer.host_message ? vemi::keep_host_message(answer.message)
                                         : answer.message);
  return nullptr;
}

// Remembers the answer of a lookup where the handle's answers are
// remembered. `hash` is the name's, or 0 when it was not needed so far.
void note_answer(qx_dlhandle *handle, const qx_dlvtable *loader, Asking asking, const char *symbol,
                 std::size_t symbol_length, std::uint64_t hash, const Reply &reply) noexcept {
  // A handle's first lookup remembers nothing: many are looked up once.
  if (!handle->looked_up) {
    handle->looked_up = true;
    return;
  }
  if (!remembers(handle, loader, asking))
    return;
  const char *message = reply.found ? nullptr : vemi::pending_error();
  // Without storage for the host's message the thread's error is "not
  // enough memory": that is no answer of the module's.
  if (asking == Asking::system && message == qx__error_string(QX_ERROR_NO_MEMORY))
    return;
  if (hash == 0)
    hash = vemi::hash_bytes(symbol, symbol_length);
  vemi::remember(handle, hash, symbol, symbol_length, reply.found, reply.address, message,
                 asking == Asking::system);
}

} // namespace

extern "C" void *qx_dlsym(qx_dlhandle *handle, const char *symbol) {
  vemi::ApiLock lock;
  // Looked up, never read, before it is known to be open.
  if (!vemi::is_open_handle(handle)) {
    vemi::set_error(QX_ERROR_INVALID_HANDLE);
    return nullptr;
  }
  if (symbol == nullptr) {
    vemi::set_error(QX_ERROR_SYMBOL_NOT_FOUND);
    return nullptr;
  }

  const qx_dlvtable *loader = handle->vtable;
  const Asking asking = asking_of(loader);
  const std::size_t symbol_length = std::strlen(symbol);
  std::uint64_t hash = 0;
  // A handle has a table only where its answers are remembered.
  if (handle->answers != nullptr) {
    hash = vemi::hash_bytes(symbol, symbol_length);
    if (const vemi::Answer *answer = vemi::recall(handle->answers, hash, symbol, symbol_length)) {
      void *address = replay(*answer);
      if (!answer->found)
        vemi::observe_lookup_failed(handle, symbol);
      return address;
    }
  }

  const char *prefix = loader->sym_prefix;
  const char *module_name = handle->info.name;
  const std::size_t prefix_length = prefix != nullptr ? std::strlen(prefix) : 0;
  // The open driver keeps the length of the name it gave the handle.
  const std::size_t module_length = module_name == nullptr              ? 0
                                    : module_name == handle->sized_name ? handle->name_length
                                                                        : std::strlen(module_name);
  const NameParts parts{prefix, prefix_length, module_name, module_length, symbol, symbol_length};
  // The length of the longer form, also when it is not tried.
  const std::size_t needed = symbol_length + prefix_length + module_length + module_infix_length;
  Reply reply;
  if (needed + 1 > fixed_name_buffer) [[unlikely]] {
    if (!find_both_long(asking, loader, handle, parts, needed, reply))
      return nullptr;
  } else {
    char fixed[fixed_name_buffer];
    reply = find_both(asking, loader, handle, parts, fixed);
  }
  note_answer(handle, loader, asking, symbol, symbol_length, hash, reply);
  if (!reply.found)
    vemi::observe_lookup_failed(handle, symbol);
  return reply.address;
}
