// The slow paths of the open observer.
#include "modules/observer.hpp"

#include <unistd.h>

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

} // namespace vemi
