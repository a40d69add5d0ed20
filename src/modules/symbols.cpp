// Symbol lookup: the module-local name first, then the plain name.
#include <cstdint>
#include <cstring>

#include "foundation/error.hpp"
#include "foundation/memory.hpp"
#include "modules/handle_record.hpp"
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

// Asks the loader for the module-local form, then for the plain one, both
// built in `name`, which has room for the longer.
[[gnu::always_inline]] inline void *find_both(const qx_dlvtable *loader, qx_dlhandle *handle,
                                              NameParts parts, char *name) noexcept {
  char *after_prefix = append(name, parts.prefix, parts.prefix_length);
  if (parts.module_name != nullptr) {
    const vemi::SavedError saved_error;
    char *out = append(after_prefix, parts.module_name, parts.module_length);
    out = append(out, module_infix, module_infix_length);
    append(out, parts.symbol, parts.symbol_length + 1); // with its terminator
    if (void *address = loader->find_sym(loader->loader_data, handle->module, name))
      return address;
    saved_error.restore();
  }
  append(after_prefix, parts.symbol, parts.symbol_length + 1);
  return loader->find_sym(loader->loader_data, handle->module, name);
}

// Names too long for the call's own buffer: one heap block serves both.
[[gnu::noinline]] void *find_both_long(const qx_dlvtable *loader, qx_dlhandle *handle,
                                       NameParts parts, std::size_t needed) noexcept {
  vemi::owned_str heap(static_cast<char *>(qx__malloc(needed + 1)));
  if (!heap) {
    vemi::set_error(QX_ERROR_BUFFER_OVERFLOW);
    return nullptr;
  }
  return find_both(loader, handle, parts, heap.get());
}

} // namespace

extern "C" void *qx_dlsym(qx_dlhandle *handle, const char *symbol) {
  vemi::ApiLock lock;
  if (handle == nullptr) {
    vemi::set_error(QX_ERROR_INVALID_HANDLE);
    return nullptr;
  }
  if (symbol == nullptr) {
    vemi::set_error(QX_ERROR_SYMBOL_NOT_FOUND);
    return nullptr;
  }

  const qx_dlvtable *loader = handle->vtable;
  const char *prefix = loader->sym_prefix;
  const char *module_name = handle->info.name;
  const std::size_t symbol_length = std::strlen(symbol);
  const std::size_t prefix_length = prefix != nullptr ? std::strlen(prefix) : 0;
  // The open driver keeps the length of the name it gave the handle.
  const std::size_t module_length = module_name == nullptr              ? 0
                                    : module_name == handle->sized_name ? handle->name_length
                                                                        : std::strlen(module_name);
  const NameParts parts{prefix, prefix_length, module_name, module_length, symbol, symbol_length};
  // The length of the longer form, also when it is not tried.
  const std::size_t needed = symbol_length + prefix_length + module_length + module_infix_length;
  if (needed + 1 > fixed_name_buffer) [[unlikely]]
    return find_both_long(loader, handle, parts, needed);
  char fixed[fixed_name_buffer];
  return find_both(loader, handle, parts, fixed);
}
