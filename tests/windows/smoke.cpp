// The library under Windows: a real DLL opened by its path, a symbol looked
// up and called, the handle closed; the thread's error mode set for the load
// and given back after it; a file that is no DLL refused with its name in the
// message. Run as: windows_smoke <path of smoke_plugin.dll> <path of a text file>.
#include <windows.h>

#include <cstdio>
#include <cstring>

#include "vemi.h"

namespace {

int failures = 0;

void check(bool ok, const char *what) {
  std::printf("%s: %s\n", ok ? "ok  " : "FAIL", what);
  if (!ok)
    ++failures;
}

} // namespace

int main(int argc, char **argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s PLUGIN NOT-A-DLL\n", argv[0]);
    return 2;
  }
  const char *plugin = argv[1];
  const char *not_a_dll = argv[2];
  check(qx_dlinit() == 0, "qx_dlinit");

  SetThreadErrorMode(0, nullptr);
  qx_dlhandle *handle = qx_dlopen(plugin);
  check(handle != nullptr, "the plug-in opens by its path");
  if (handle == nullptr) {
    const char *message = qx_dlerror();
    std::printf("      %s\n", message != nullptr ? message : "(no message)");
    return 1;
  }
  check(GetThreadErrorMode() == 0, "the error mode is given back after the load");

  auto *mode_at_load = static_cast<unsigned *>(qx_dlsym(handle, "smoke_error_mode_at_load"));
  check(mode_at_load != nullptr && (*mode_at_load & SEM_FAILCRITICALERRORS) != 0 &&
            (*mode_at_load & SEM_NOOPENFILEERRORBOX) != 0,
        "the load ran with no error dialogs");

  using twice_fn = int (*)(int);
  auto twice = reinterpret_cast<twice_fn>(qx_dlsym(handle, "smoke_twice"));
  check(twice != nullptr && twice(21) == 42, "the symbol is found and called");

  check(qx_dlsym(handle, "no_such_symbol") == nullptr && qx_dlerror() != nullptr,
        "a missing symbol fails with a message");

  check(qx_dlopen(plugin) == handle, "a second open gives the same handle");
  check(qx_dlclose(handle) == 0, "the first close");
  check(qx_dlclose(handle) == 0, "the last close");

  SetThreadErrorMode(SEM_NOGPFAULTERRORBOX, nullptr);
  qx_dlhandle *bad = qx_dlopen(not_a_dll);
  const char *message = qx_dlerror();
  const char *base = std::strrchr(not_a_dll, '/');
  base = base != nullptr ? base + 1 : not_a_dll;
  check(bad == nullptr && message != nullptr && std::strstr(message, base) != nullptr,
        "a file that is no DLL fails with its name in the message");
  check(message != nullptr && std::strstr(message, "%1") == nullptr,
        "the message has the file's name where the host's text has its insert");
  std::printf("      %s\n", message != nullptr ? message : "(no message)");
  check(GetThreadErrorMode() == SEM_NOGPFAULTERRORBOX,
        "the error mode is given back after a failed load");

  check(qx_dlexit() == 0, "qx_dlexit");
  std::printf("%d failure(s)\n", failures);
  return failures == 0 ? 0 : 1;
}
