// Symbol lookup: the module-local name first, then the plain name.
#include <cstring>

#include "foundation/error.hpp"
#include "foundation/memory.hpp"
#include "modules/handle.hpp"
#include "state.hpp"

namespace {

constexpr char module_infix[] = "_QXX_";
constexpr std::size_t module_infix_length = sizeof module_infix - 1;
constexpr std::size_t fixed_name_buffer = 128;

char *append(char *out, const char *text, std::size_t length) noexcept {
  if (length != 0)
    std::memcpy(out, text, length);
  return out + length;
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
  std::size_t symbol_length = std::strlen(symbol);
  std::size_t prefix_length = prefix != nullptr ? std::strlen(prefix) : 0;
  std::size_t module_length = module_name != nullptr ? std::strlen(module_name) : 0;
  std::size_t needed = symbol_length + prefix_length + module_length + module_infix_length;

  char fixed[fixed_name_buffer];
  vemi::owned_str heap;
  char *name = fixed;
  if (needed + 1 > fixed_name_buffer) {
    heap.reset(static_cast<char *>(qx__malloc(needed + 1)));
    if (!heap) {
      vemi::set_error(QX_ERROR_BUFFER_OVERFLOW);
      return nullptr;
    }
    name = heap.get();
  }

  char *after_prefix = append(name, prefix, prefix_length);
  if (module_name != nullptr) {
    const char *saved_error = qx__get_last_error();
    char *out = append(after_prefix, module_name, module_length);
    out = append(out, module_infix, module_infix_length);
    out = append(out, symbol, symbol_length);
    *out = '\0';
    if (void *address = loader->find_sym(loader->loader_data, handle->module, name))
      return address;
    qx__set_last_error(saved_error);
  }
  *append(after_prefix, symbol, symbol_length) = '\0';
  return loader->find_sym(loader->loader_data, handle->module, name);
}
