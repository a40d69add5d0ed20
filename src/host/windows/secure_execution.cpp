// Windows starts no program with privileges its environment's owner lacks:
// there is no set-user-ID, so the environment is always the program's own.
// Its values are read in UTF-16 and handed out as UTF-8 copies the library
// keeps.
#include "host/host.hpp"

#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "foundation/alloc_seam.hpp"
#include "host/windows/wide.hpp"

namespace vemi {
namespace {

// The last value read of each variable asked for. A value stays until a
// later read of its variable finds another, so that what a caller holds
// lasts at least until it asks for the same variable again. The library asks
// for a handful of variables, always under its lock.
struct KeptValue {
  char *name;
  char *value;
};
constexpr int kept_capacity = 8;
KeptValue kept[kept_capacity];

KeptValue *slot_for(const char *name) noexcept {
  for (KeptValue &slot : kept)
    if (slot.name != nullptr && std::strcmp(slot.name, name) == 0)
      return &slot;
  for (KeptValue &slot : kept)
    if (slot.name == nullptr) {
      slot.name = static_cast<char *>(rt_malloc(std::strlen(name) + 1));
      if (slot.name == nullptr)
        return nullptr;
      std::memcpy(slot.name, name, std::strlen(name) + 1);
      return &slot;
    }
  return nullptr;
}

} // namespace

bool secure_execution() noexcept { return false; }

const char *trusted_environment(const char *name) noexcept {
  WideText wide_name(to_wide(name));
  if (!wide_name)
    return nullptr;
  const wchar_t *wide_value = _wgetenv(wide_name.get());
  if (wide_value == nullptr)
    return nullptr;
  char *value = to_utf8(wide_value, std::wcslen(wide_value));
  // A value that is not valid UTF-16 names nothing the library could use.
  if (value == nullptr)
    return nullptr;
  KeptValue *slot = slot_for(name);
  if (slot == nullptr) {
    rt_free(value);
    return nullptr;
  }
  if (slot->value != nullptr && std::strcmp(slot->value, value) == 0) {
    rt_free(value);
    return slot->value;
  }
  rt_free(slot->value);
  slot->value = value;
  return value;
}

} // namespace vemi
