/* The tests' own few uses of the host loader, on Windows (tests only): what
   dlopen, dlsym, dlclose and dlerror do there, with RTLD_NOLOAD as the lookup
   of a loaded module. dlerror tells of a failed lookup only. */
#ifndef VEMI_TESTS_DLFCN_H
#define VEMI_TESTS_DLFCN_H
#include <windows.h>

#include <stdio.h>

#define RTLD_LAZY 0x1
#define RTLD_NOW 0x2
#define RTLD_GLOBAL 0x100
#define RTLD_LOCAL 0
#define RTLD_NOLOAD 0x4
#define RTLD_NODELETE 0x1000
#define RTLD_DEFAULT ((void *)0)

/* The last failure's text, as the library's Windows loader gives it: the
   name asked for, then the system's text for the thread's last error without
   its final stop and line break. */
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
  char system[512];
  char *text = vemi_dl_error_text();
  DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, NULL,
                                code, 0, system, sizeof system, NULL);
  while (length > 0 && (system[length - 1] == '\r' || system[length - 1] == '\n' ||
                        system[length - 1] == ' ' || system[length - 1] == '.'))
    --length;
  system[length] = '\0';
  if (length > 0)
    snprintf(text, 1100, "%s: %s", name, system);
  else
    snprintf(text, 1100, "%s: error %lu", name, (unsigned long)code);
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
  return (void *)LoadLibraryA(name);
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
