// The slow paths of the open observer, and the two workers that report.
#include "modules/observer.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "location/dir_search.hpp"
#include "modules/handle.hpp"

namespace vemi {

namespace observing {

void loader(const qx_dlvtable *loader, const char *filename, qx_module module) noexcept {
  notify<&OpenObserver::loader>(loader != nullptr ? loader->name : nullptr, filename,
                                module != nullptr,
                                module != nullptr ? nullptr : qx__get_last_error());
}

void module_candidate(const char *filename) noexcept {
  notify<&OpenObserver::candidate>(SearchTarget::module_file, filename,
                                   access(filename, R_OK) == 0);
}

void descriptor_read(bool read, const char *dlname, const char *old_library, const char *libdir,
                     const char *dependency_libs, int installed) noexcept {
  OpenObserver *watcher = state.observer;
  if (watcher->descriptor_read == nullptr)
    return;
  const DescriptorReport report{read,
                                dlname,
                                old_library,
                                libdir,
                                dependency_libs,
                                installed,
                                read ? nullptr : qx__get_last_error()};
  watcher->descriptor_read(watcher->context, report);
}

void dependency_end(const char *name, const qx_dlhandle *handle) noexcept {
  notify<&OpenObserver::dependency_end>(name, handle,
                                        handle != nullptr ? nullptr : qx__get_last_error());
}

} // namespace observing

int find_file_observed(char *filename, void *data1, void *data2) noexcept {
  if (state.observer == nullptr) [[likely]]
    return find_file(filename, data1, data2);
  const std::size_t length = std::strlen(filename);
  const int found = find_file(filename, data1, data2);
  // A candidate that opened was cut at its last '/'; the search ends with
  // it, so the buffer may be made whole again for the report.
  if (const std::size_t cut = std::strlen(filename); found != 0 && cut < length)
    filename[cut] = QX_DIRSEP_CHAR;
  notify<&OpenObserver::candidate>(SearchTarget::descriptor, filename, found != 0);
  return found;
}

qx_dlhandle *open_dependency(const char *name) noexcept {
  observe_dependency_begin(name);
  qx_dlhandle *handle = qx_dlopenext(name);
  if (state.observer != nullptr) [[unlikely]]
    observing::dependency_end(name, handle);
  return handle;
}

} // namespace vemi
