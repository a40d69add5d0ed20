// The system dynamic loader "qx_dlopen": a thin adapter over the host's
// dlopen, dlsym and dlclose.
#include <dlfcn.h>
#ifdef __GLIBC__
#include <link.h>
#endif

#include <cstring>

#include "foundation/error.hpp"
#include "loaders/loaded_names.hpp"
#include "loaders/registry.hpp"
#include "loaders/system_loader.hpp"
namespace {

// The host's error state is cleared before each host call, so that a message
// read after a failure belongs to that failure. glibc clears it itself at the
// start of every dlopen, dlsym and dlclose (and a dlerror() of its own would
// free and later reallocate its error record); elsewhere we call dlerror().
void clear_host_error() noexcept {
#ifndef __GLIBC__
  dlerror();
#endif
}

// The text is copied at once: the host's own buffer dies at its next call.
void report_host_error() noexcept { qx__set_last_error(vemi::keep_host_message(dlerror())); }

// A sanitizer runtime that replaces the allocator and the thread functions
// cannot serve a module that binds its own copies of them first.
bool under_a_sanitizer() noexcept {
  return dlsym(RTLD_DEFAULT, "__asan_init") != nullptr ||
         dlsym(RTLD_DEFAULT, "__tsan_init") != nullptr ||
         dlsym(RTLD_DEFAULT, "__msan_init") != nullptr;
}

// The host's mode for the advice, or -1 with the loader's own message when
// the host cannot do what the advice asks: a bit is refused, never ignored.
int host_mode(const qx_dladvise *advise) noexcept {
  int mode = advise != nullptr && advise->bind_now ? RTLD_NOW : RTLD_LAZY;
  if (advise == nullptr)
    return mode;
  if (advise->is_symglobal)
    mode |= RTLD_GLOBAL;
  if (advise->no_delete) {
#ifdef RTLD_NODELETE
    mode |= RTLD_NODELETE;
#else
    qx__set_last_error("qx_dlopen: this host cannot keep a module mapped after its last close");
    return -1;
#endif
  }
  if (advise->no_load) {
#ifdef RTLD_NOLOAD
    mode |= RTLD_NOLOAD;
#else
    qx__set_last_error("qx_dlopen: this host cannot open only what is loaded already");
    return -1;
#endif
  }
  if (advise->deep_bind) {
#ifdef RTLD_DEEPBIND
    if (under_a_sanitizer()) {
      qx__set_last_error("qx_dlopen: deep binding is refused in a process that runs under a "
                         "sanitizer, whose runtime it would bypass");
      return -1;
    }
    mode |= RTLD_DEEPBIND;
#else
    qx__set_last_error("qx_dlopen: this host cannot bind a module's own symbols first");
    return -1;
#endif
  }
  return mode;
}

} // namespace

namespace vemi::system_loader {

qx_module open_with_host(qx_user_data, const char *filename, qx_dladvise *advise) {
  const int mode = host_mode(advise);
  if (mode < 0)
    return nullptr;
  clear_host_error();
  void *module = dlopen(filename, mode);
  if (module == nullptr)
    report_host_error();
  else
    vemi::note_system_open();
  return module;
}

int close_with_host(qx_user_data, qx_module module) {
  clear_host_error();
  if (dlclose(module) != 0) {
    report_host_error();
    return 1;
  }
  vemi::note_system_close();
  return 0;
}

void *find_with_host(qx_user_data, qx_module module, const char *name) {
  clear_host_error();
  void *address = dlsym(module, name);
  if (address == nullptr)
    report_host_error();
  return address;
}

} // namespace vemi::system_loader

namespace vemi {

bool system_keep_mapped(const char *filename) noexcept {
#ifdef RTLD_NODELETE
  clear_host_error();
  void *again = dlopen(filename, RTLD_LAZY | RTLD_NOLOAD | RTLD_NODELETE);
  if (again == nullptr)
    return false;
  dlclose(again); // the mark stays; the reference taken here goes
  return true;
#else
  (void)filename;
  return false;
#endif
}

// A failure here leaves the host's error state set and its text unread. The
// next host call clears it: glibc does so at the start of every dlsym, and
// elsewhere find_with_host clears it before it asks (see clear_host_error).
void *system_find_quietly(const qx_dlvtable *loader, qx_module module, const char *name,
                          std::size_t length) noexcept {
  if (loader->module_open == system_loader::open_with_host) {
    // Not asking is exact: the filter lacks a name only when no object in
    // the module's scope defines it, and then the host's lookup fails and its
    // error state is cleared by the next call, as after asking; a definition
    // read from the module's own tables is the one the host returns.
    const HostAnswer known = host_answer(module, name, length);
    if (known.absent)
      return nullptr;
    if (known.address != nullptr)
      return known.address;
  }
  clear_host_error();
  return dlsym(module, name);
}

void *system_find_own(const qx_dlvtable *loader, qx_module module, const char *name,
                      std::size_t length) noexcept {
  return loader->module_open == system_loader::open_with_host
             ? host_own_definition(module, name, length)
             : nullptr;
}

#ifdef __GLIBC__
namespace {
int holds_name(dl_phdr_info *info, std::size_t, void *data) {
  return info->dlpi_name != nullptr && std::strcmp(info->dlpi_name, static_cast<char *>(data)) == 0;
}
} // namespace
#endif

// glibc matches a name with a directory part against the names of what it
// holds before it opens anything; other hosts may open the file first.
bool system_holds_by_name(const char *filename) noexcept {
#ifdef __GLIBC__
  return dl_iterate_phdr(holds_name, const_cast<char *>(filename)) != 0;
#else
  (void)filename;
  return false;
#endif
}

} // namespace vemi
