/* A real DLL for the Windows smoke test: one exported function, and the
   thread's error mode as the loader left it while the DLL was being loaded. */
#include <windows.h>

__declspec(dllexport) unsigned smoke_error_mode_at_load = 0xffffffffu;

__declspec(dllexport) int smoke_twice(int n) { return 2 * n; }

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
  (void)instance;
  (void)reserved;
  if (reason == DLL_PROCESS_ATTACH)
    smoke_error_mode_at_load = GetThreadErrorMode();
  return TRUE;
}
