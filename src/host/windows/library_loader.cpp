// The system dynamic loader "qx_dlopen" on Windows: LoadLibraryExW,
// GetProcAddress and FreeLibrary, under the same name and entry point as on
// POSIX hosts. Names arrive in UTF-8 and reach the host in UTF-16.
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <cwchar>

#include "foundation/alloc_seam.hpp"
#include "foundation/error.hpp"
#include "host/windows/missing_import.hpp"
#include "host/windows/wide.hpp"
#include "loaders/registry.hpp"
#include "loaders/system_loader.hpp"

namespace {

using vemi::WideText;

// The host's text for the calling thread's last error, with `name` in front
// and `cause` (may be null) behind: "name: text; cause". The text is copied
// at once into the library's own storage.
void report_host_error(const char *name, const char *cause = nullptr) noexcept {
  const DWORD code = GetLastError();
  wchar_t *text = nullptr;
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t *>(&text), 0, nullptr);
  DWORD kept = length;
  while (kept > 0 && (text[kept - 1] == L'\r' || text[kept - 1] == L'\n' ||
                      text[kept - 1] == L' ' || text[kept - 1] == L'.'))
    --kept;
  // Converted on the stack: the only allocation of a failure is then the
  // thread's storage for its copy, whose want reads "not enough memory".
  char utf8[vemi::max_host_message + 1];
  const int bytes = kept == 0
                        ? 0
                        : WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(kept), utf8,
                                              static_cast<int>(sizeof utf8 - 1), nullptr, nullptr);
  if (text != nullptr)
    LocalFree(text);
  // One byte more than a kept copy holds: a longer text (a long file name)
  // is then seen to be longer, and its copy is cut with the mark.
  char message[vemi::max_host_message + 2];
  if (bytes > 0) {
    utf8[bytes] = '\0';
    // Some texts hold an insert "%1" for the file, which the inserts are
    // ignored to keep: it is the file's name.
    int written = std::snprintf(message, sizeof message, "%s: ", name);
    for (const char *p = utf8;
         *p != '\0' && written >= 0 && static_cast<std::size_t>(written) < sizeof message - 1;) {
      if (p[0] == '%' && p[1] == '1') {
        written += std::snprintf(message + written, sizeof message - written, "%s", name);
        p += 2;
      } else {
        message[written++] = *p++;
        message[written] = '\0';
      }
    }
  } else
    std::snprintf(message, sizeof message, "%s: error %lu", name, static_cast<unsigned long>(code));
  if (cause != nullptr && cause[0] != '\0') {
    const std::size_t used = std::strlen(message);
    std::snprintf(message + used, sizeof message - used, "; %s", cause);
  }
  qx__set_last_error(vemi::keep_host_message(message));
}

// Needs no storage of its own, and reads as every other want of memory.
bool no_memory() noexcept {
  qx__set_last_error(qx__error_string(QX_ERROR_NO_MEMORY));
  return false;
}

bool has_directory_part(const wchar_t *name) noexcept {
  return std::wcschr(name, L'\\') != nullptr || std::wcschr(name, L'/') != nullptr ||
         (name[0] != L'\0' && name[1] == L':');
}

// Windows gives a name without an extension the extension ".dll" unless it
// ends in a '.': the library's extension trial is the only one, so such a
// name gets its '.'. False when out of memory.
bool keep_without_extension(WideText &wide) noexcept {
  const wchar_t *part = wide.get();
  for (const wchar_t *p = wide.get(); *p != L'\0'; ++p)
    if (*p == L'\\' || *p == L'/' || *p == L':')
      part = p + 1;
  if (*part == L'\0' || std::wcschr(part, L'.') != nullptr)
    return true;
  const std::size_t length = std::wcslen(wide.get());
  auto *marked = static_cast<wchar_t *>(vemi::rt_malloc((length + 2) * sizeof(wchar_t)));
  if (marked == nullptr)
    return false;
  std::wmemcpy(marked, wide.get(), length);
  marked[length] = L'.';
  marked[length + 1] = L'\0';
  wide.reset(marked);
  return true;
}

// A name with a directory part becomes a full path, so that the host loads
// that file and looks for its imports beside it first; a bare name is left to
// the host's search. False with the message set when it cannot be had.
bool host_name(const char *filename, WideText &wide, DWORD &flags) noexcept {
  flags = 0;
  wide.reset(vemi::to_wide(filename));
  if (!wide) {
    if (vemi::is_utf8(filename))
      return no_memory();
    qx__set_last_error(vemi::keep_host_message("qx_dlopen: the file name is not valid UTF-8"));
    return false;
  }
  if (!has_directory_part(wide.get()))
    return keep_without_extension(wide) || no_memory();
  const DWORD units = GetFullPathNameW(wide.get(), 0, nullptr, nullptr);
  if (units == 0) {
    report_host_error(filename);
    return false;
  }
  auto *full = static_cast<wchar_t *>(vemi::rt_malloc(units * sizeof(wchar_t)));
  if (full == nullptr)
    return no_memory();
  const DWORD written = GetFullPathNameW(wide.get(), units, full, nullptr);
  if (written == 0 || written >= units) {
    vemi::rt_free(full);
    report_host_error(filename);
    return false;
  }
  wide.reset(full);
  flags = LOAD_WITH_ALTERED_SEARCH_PATH;
  return keep_without_extension(wide) || no_memory();
}

// No system dialog for a missing file or a bad image: the thread's error mode
// is set for the load and given back after it.
class QuietErrors {
public:
  QuietErrors() noexcept {
    SetThreadErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX, &saved_);
  }
  QuietErrors(const QuietErrors &) = delete;
  QuietErrors &operator=(const QuietErrors &) = delete;
  ~QuietErrors() {
    const DWORD code = GetLastError();
    SetThreadErrorMode(saved_, nullptr);
    SetLastError(code);
  }

private:
  DWORD saved_ = 0;
};

HMODULE program_module() noexcept { return GetModuleHandleW(nullptr); }

} // namespace

namespace vemi::system_loader {

qx_module open_with_host(qx_user_data, const char *filename, qx_dladvise *advise) {
  // Global visibility does not exist on Windows: every module's exports are
  // reached through its handle. Binding is always immediate.
  if (advise != nullptr && advise->deep_bind) {
    qx__set_last_error(
        vemi::keep_host_message("qx_dlopen: this host cannot bind a module's own symbols first"));
    return nullptr;
  }
  if (filename == nullptr)
    return program_module();
  WideText wide;
  DWORD flags = 0;
  if (!host_name(filename, wide, flags))
    return nullptr;
  HMODULE module = nullptr;
  {
    QuietErrors quiet;
    if (advise != nullptr && advise->no_load) {
      if (!GetModuleHandleExW(0, wide.get(), &module))
        module = nullptr;
    } else {
      module = LoadLibraryExW(wide.get(), nullptr, flags);
    }
  }
  if (module == nullptr) {
    // "Module not found" for a file that is there: name the import that
    // the host could not find.
    char cause[vemi::max_host_message + 1];
    char *full = nullptr;
    if (GetLastError() == ERROR_MOD_NOT_FOUND && (advise == nullptr || !advise->no_load))
      full = vemi::to_utf8(wide.get(), std::wcslen(wide.get()));
    const bool explained =
        full != nullptr && vemi::explain_missing_import(full, flags != 0, cause, sizeof cause);
    vemi::rt_free(full);
    report_host_error(filename, explained ? cause : nullptr);
    return nullptr;
  }
  if (advise != nullptr && advise->no_delete) {
    HMODULE pinned = nullptr;
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_PIN | GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                            reinterpret_cast<const wchar_t *>(module), &pinned)) {
      report_host_error(filename);
      FreeLibrary(module);
      return nullptr;
    }
  }
  return module;
}

int close_with_host(qx_user_data, qx_module module) {
  // The program's own handle holds no reference.
  if (static_cast<HMODULE>(module) == program_module())
    return 0;
  if (!FreeLibrary(static_cast<HMODULE>(module))) {
    report_host_error("qx_dlopen");
    return 1;
  }
  return 0;
}

void *find_with_host(qx_user_data, qx_module module, const char *name) {
  FARPROC address = GetProcAddress(static_cast<HMODULE>(module), name);
  if (address == nullptr)
    report_host_error(name);
  return reinterpret_cast<void *>(address);
}

} // namespace vemi::system_loader

namespace vemi {

bool system_keep_mapped(const char *filename) noexcept {
  WideText wide;
  DWORD flags = 0;
  if (!host_name(filename, wide, flags))
    return false;
  HMODULE pinned = nullptr;
  return GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_PIN, wide.get(), &pinned) != 0;
}

// Quiet: no message is set, and the thread's last error stays. A name of
// ordinary length is converted on the stack, so that the look allocates
// nothing: it only spares the open a look at the file.
bool system_holds_by_name(const char *filename) noexcept {
  const DWORD code = GetLastError();
  bool held = false;
  constexpr DWORD room = 1024;
  wchar_t full_room[room];
  const ShortWideText wide(filename);
  const wchar_t *name = wide.get();
  WideText full;
  const DWORD units = name != nullptr ? GetFullPathNameW(name, room, full_room, nullptr) : 0;
  if (units != 0 && units < room) {
    held = GetModuleHandleW(full_room) != nullptr;
  } else if (units != 0) {
    full.reset(static_cast<wchar_t *>(rt_malloc(units * sizeof(wchar_t))));
    if (full && GetFullPathNameW(name, units, full.get(), nullptr) < units)
      held = GetModuleHandleW(full.get()) != nullptr;
  }
  SetLastError(code);
  return held;
}

void *system_find_own(const qx_dlvtable *, qx_module, const char *, std::size_t) noexcept {
  return nullptr;
}

void *system_find_quietly(const qx_dlvtable *, qx_module module, const char *name,
                          std::size_t) noexcept {
  const DWORD code = GetLastError();
  FARPROC address = GetProcAddress(static_cast<HMODULE>(module), name);
  SetLastError(code);
  return reinterpret_cast<void *>(address);
}

} // namespace vemi
