// The running program on Windows: its file's directory from the module
// table; Windows has no run path and no platform token.
#include "host/program.hpp"

#include <windows.h>

#include "foundation/alloc_seam.hpp"
#include "host/windows/wide.hpp"

namespace vemi {

const char *program_run_path() noexcept { return nullptr; }

char *program_directory() noexcept {
  // Long names go past MAX_PATH: the buffer grows until the name fits.
  DWORD capacity = MAX_PATH;
  for (int attempt = 0; attempt < 6; ++attempt, capacity *= 4) {
    auto *name = static_cast<wchar_t *>(rt_malloc(capacity * sizeof(wchar_t)));
    if (name == nullptr)
      return nullptr;
    const DWORD length = GetModuleFileNameW(nullptr, name, capacity);
    if (length == 0 || length >= capacity) {
      rt_free(name);
      if (length == 0)
        return nullptr;
      continue;
    }
    DWORD cut = length;
    while (cut > 0 && name[cut - 1] != L'\\' && name[cut - 1] != L'/')
      --cut;
    // The directory without its last separator, except for a root ("C:\").
    if (cut > 1 && name[cut - 2] != L':')
      --cut;
    char *directory = cut == 0 ? nullptr : to_utf8(name, cut);
    rt_free(name);
    return directory;
  }
  return nullptr;
}

char *host_system_path() noexcept {
  // The size asked first counts the terminator; the name counts none.
  const UINT units = GetSystemDirectoryW(nullptr, 0);
  if (units == 0)
    return nullptr;
  auto *name = static_cast<wchar_t *>(rt_malloc(units * sizeof(wchar_t)));
  if (name == nullptr)
    return nullptr;
  const UINT length = GetSystemDirectoryW(name, units);
  char *path = length != 0 && length < units ? to_utf8(name, length) : nullptr;
  rt_free(name);
  return path;
}

const char *host_platform() noexcept { return nullptr; }

} // namespace vemi
