/* The tests' own few uses of the host loader, on Windows (tests only): what
   dlopen, dlsym, dlclose and dlerror do there, with RTLD_NOLOAD as the lookup
   of a loaded module. dlerror tells of a failed load or lookup. */
#ifndef VEMI_TESTS_DLFCN_H
#define VEMI_TESTS_DLFCN_H
#include <windows.h>

#include <stdio.h>
#include <string.h>

#define RTLD_LAZY 0x1
#define RTLD_NOW 0x2
#define RTLD_GLOBAL 0x100
#define RTLD_LOCAL 0
#define RTLD_NOLOAD 0x4
#define RTLD_NODELETE 0x1000
#define RTLD_DEFAULT ((void *)0)

/* The last failure's text, as the library's Windows loader gives it: the
   name asked for, then the system's text for the thread's last error in
   UTF-8, without its final stop and line break, and with the name for the
   insert "%1" that some texts hold. */
static inline char *vemi_dl_error_text(void) {
  static char text[1100];
  return text;
}
static inline int *vemi_dl_error_set(void) {
  static int set;
  return &set;
}
static inline void vemi_dl_fail(const char *name) {
  const DWORD code = GetLastError();
  wchar_t wide[512];
  char system[2048];
  char *text = vemi_dl_error_text();
  const size_t room = 1100;
  DWORD length = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, NULL,
                                code, 0, wide, sizeof wide / sizeof *wide, NULL);
  while (length > 0 && (wide[length - 1] == L'\r' || wide[length - 1] == L'\n' ||
                        wide[length - 1] == L' ' || wide[length - 1] == L'.'))
    --length;
  const int bytes = length == 0 ? 0
                                : WideCharToMultiByte(CP_UTF8, 0, wide, (int)length, system,
                                                      (int)sizeof system - 1, NULL, NULL);
  if (bytes > 0) {
    size_t written;
    const char *p;
    system[bytes] = '\0';
    snprintf(text, room, "%s: ", name);
    written = strlen(text);
    for (p = system; *p != '\0' && written < room - 1;) {
      if (p[0] == '%' && p[1] == '1') {
        snprintf(text + written, room - written, "%s", name);
        written = strlen(text);
        p += 2;
      } else {
        text[written++] = *p++;
        text[written] = '\0';
      }
    }
  } else {
    snprintf(text, room, "%s: error %lu", name, (unsigned long)code);
  }
  *vemi_dl_error_set() = 1;
}
static inline void *dlopen(const char *name, int mode) {
  HMODULE module = NULL;
  if (name == NULL)
    return (void *)GetModuleHandleA(NULL);
  if (mode & RTLD_NOLOAD) {
    if (!GetModuleHandleExA(0, name, &module))
      return NULL;
    return (void *)module;
  }
  module = LoadLibraryA(name);
  if (module == NULL)
    vemi_dl_fail(name);
  return (void *)module;
}
static inline void *dlsym(void *module, const char *name) {
  FARPROC address = GetProcAddress(module != NULL ? (HMODULE)module : GetModuleHandleA(NULL), name);
  if (address == NULL)
    vemi_dl_fail(name);
  return (void *)address;
}
static inline int dlclose(void *module) {
  if ((HMODULE)module == GetModuleHandleA(NULL))
    return 0;
  return FreeLibrary((HMODULE)module) ? 0 : 1;
}
static inline char *dlerror(void) {
  if (!*vemi_dl_error_set())
    return NULL;
  *vemi_dl_error_set() = 0;
  return vemi_dl_error_text();
}
#endif
