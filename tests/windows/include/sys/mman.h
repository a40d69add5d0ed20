/* The tests' one use of mmap, on Windows (tests only): an inaccessible page
   of its own, which VirtualAlloc gives with PAGE_NOACCESS. */
#ifndef VEMI_TESTS_SYS_MMAN_H
#define VEMI_TESTS_SYS_MMAN_H
#include <stddef.h>
#include <windows.h>

#define PROT_NONE 0
#define MAP_PRIVATE 0x2
#define MAP_ANONYMOUS 0x20
#define MAP_FAILED ((void *)-1)
#define _SC_PAGESIZE 30

static inline void *mmap(void *where, size_t size, int prot, int flags, int fd, long offset) {
  (void)where, (void)prot, (void)flags, (void)fd, (void)offset;
  void *page = VirtualAlloc(NULL, size, MEM_RESERVE | MEM_COMMIT, PAGE_NOACCESS);
  return page != NULL ? page : MAP_FAILED;
}
static inline int munmap(void *page, size_t size) {
  (void)size;
  return VirtualFree(page, 0, MEM_RELEASE) ? 0 : -1;
}
static inline long sysconf(int name) {
  SYSTEM_INFO info;
  (void)name;
  GetSystemInfo(&info);
  return (long)info.dwPageSize;
}
#endif
