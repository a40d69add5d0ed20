/* The tests' own few uses of the host loader, on Windows (tests only): what
   dlopen, dlsym, dlclose and dlerror do there, with RTLD_NOLOAD as the lookup
   of a loaded module. */
#ifndef VEMI_TESTS_DLFCN_H
#define VEMI_TESTS_DLFCN_H
#include <windows.h>

#define RTLD_LAZY 0x1
#define RTLD_NOW 0x2
#define RTLD_GLOBAL 0x100
#define RTLD_LOCAL 0
#define RTLD_NOLOAD 0x4
#define RTLD_NODELETE 0x1000
#define RTLD_DEFAULT ((void *)0)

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
  return (void *)GetProcAddress(module != NULL ? (HMODULE)module : GetModuleHandleA(NULL), name);
}
static inline int dlclose(void *module) {
  if ((HMODULE)module == GetModuleHandleA(NULL))
    return 0;
  return FreeLibrary((HMODULE)module) ? 0 : 1;
}
static inline char *dlerror(void) { return NULL; }
#endif
