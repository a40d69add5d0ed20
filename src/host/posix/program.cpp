// The running program on ELF hosts: its dynamic section, its file, and the
// kernel's auxiliary vector.
#include "host/program.hpp"

#include <elf.h>
#include <link.h>
#include <sys/auxv.h>
#include <unistd.h>

#include <cstring>

#include "foundation/alloc_seam.hpp"
#include "foundation/memory.hpp"

namespace vemi {
namespace {

struct RunPathSearch {
  const char *found = nullptr;
};

// The first object the host reports is the program itself.
int read_program(dl_phdr_info *info, std::size_t, void *data) noexcept {
  auto &search = *static_cast<RunPathSearch *>(data);
  const ElfW(Dyn) *dynamic = nullptr;
  for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i)
    if (info->dlpi_phdr[i].p_type == PT_DYNAMIC)
      dynamic = reinterpret_cast<const ElfW(Dyn) *>(info->dlpi_addr + info->dlpi_phdr[i].p_vaddr);
  if (dynamic == nullptr)
    return 1;
  ElfW(Addr) strings = 0;
  bool has_runpath = false, has_rpath = false;
  ElfW(Xword) runpath = 0, rpath = 0;
  for (const ElfW(Dyn) *entry = dynamic; entry->d_tag != DT_NULL; ++entry) {
    switch (entry->d_tag) {
    case DT_STRTAB:
      strings = entry->d_un.d_ptr;
      break;
    case DT_RUNPATH:
      has_runpath = true;
      runpath = entry->d_un.d_val;
      break;
    case DT_RPATH:
      has_rpath = true;
      rpath = entry->d_un.d_val;
      break;
    default:
      break;
    }
  }
  if (strings == 0 || (!has_runpath && !has_rpath))
    return 1;
  // Most hosts' loaders relocate the addresses of the dynamic section in
  // place; where the section is read-only they stay relative to the image.
  if (strings < info->dlpi_addr)
    strings += info->dlpi_addr;
  search.found = reinterpret_cast<const char *>(strings + (has_runpath ? runpath : rpath));
  return 1;
}

} // namespace

const char *program_run_path() noexcept {
  RunPathSearch search;
  dl_iterate_phdr(read_program, &search);
  return search.found;
}

char *program_directory() noexcept {
  for (std::size_t size = 256; size <= 65536; size *= 2) {
    owned_str path(static_cast<char *>(rt_malloc(size)));
    if (!path)
      return nullptr;
    const ssize_t n = readlink("/proc/self/exe", path.get(), size);
    if (n < 0)
      return nullptr;
    if (static_cast<std::size_t>(n) < size) {
      path.get()[n] = '\0';
      char *slash = std::strrchr(path.get(), '/');
      if (slash == nullptr)
        return nullptr;
      slash[slash == path.get() ? 1 : 0] = '\0';
      return path.release();
    }
  }
  return nullptr;
}

// The dynamic linker's directories are in its configuration file, which the
// native profile reads.
char *host_system_path() noexcept { return nullptr; }

const char *host_platform() noexcept {
  return reinterpret_cast<const char *>(getauxval(AT_PLATFORM));
}

} // namespace vemi
