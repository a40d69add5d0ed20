// A watcher of the steps of an open: the tracing tool installs one in
// `state.observer` to see every path list, candidate, loader answer,
// descriptor and dependency of an open as it happens. With no observer set,
// each notification is one untaken branch.
#pragma once

#include "vemi.h"

#include "state.hpp"

namespace vemi {

// What a directory search is looking for.
enum class SearchTarget { module_file, descriptor };

// The values read from a descriptor, or why they could not be read.
struct DescriptorReport {
  bool read;                   // false: the file could not be parsed
  const char *dlname;          // null when absent
  const char *old_library;     // null when absent
  const char *libdir;          // null when absent
  const char *dependency_libs; // null when absent
  int installed;
  const char *message; // the last error after a failed read, else null
};

// Every member except `context` may be null: that event is not wanted. The
// strings and handles passed are valid only during the call.
struct OpenObserver {
  void *context;
  // The open driver starts on one attempt name (extension already appended).
  void (*attempt)(void *context, const char *attempt_name);
  // The preloaded-symbol loader alone is about to be asked for this archive.
  void (*preloaded_check)(void *context, const char *archive_name);
  // A path list of the standard order (0 the user search path, 1 and 2 the two
  // environment variables, 3 the system path) is about to be searched for
  // `base_name`; `value` is null when the list is not set and is skipped.
  void (*search_list)(void *context, SearchTarget target, int list, const char *value,
                      const char *base_name);
  // A candidate of the search, and whether it could be read.
  void (*candidate)(void *context, SearchTarget target, const char *filename, bool readable);
  // A loader of the trial answered for `filename` (null: the program itself);
  // `message` is the last error it left when it did not open the file.
  void (*loader)(void *context, const char *loader_name, const char *filename, bool opened,
                 const char *message);
  // The trial found `filename` already open as `handle`, its count raised.
  void (*already_open)(void *context, const char *filename, const qx_dlhandle *handle);
  // The descriptor search ended: found in `dir` under `base_name`, or not.
  void (*descriptor)(void *context, bool found, const char *dir, const char *base_name);
  // The descriptor was read.
  void (*descriptor_read)(void *context, const DescriptorReport &report);
  // A dependency of a descriptor is about to be opened, and was opened
  // (`handle` non-null) or not (`message` the error it left).
  void (*dependency_begin)(void *context, const char *name);
  void (*dependency_end)(void *context, const char *name, const qx_dlhandle *handle,
                         const char *message);
};

// The slow paths, taken only while someone observes.
namespace observing {
void loader(const qx_dlvtable *loader, const char *filename, qx_module module) noexcept;
void module_candidate(const char *filename) noexcept;
void descriptor_read(bool read, const char *dlname, const char *old_library, const char *libdir,
                     const char *dependency_libs, int installed) noexcept;
void dependency_end(const char *name, const qx_dlhandle *handle) noexcept;
} // namespace observing

// Calls the observer's member `Event` with the arguments, when both are set.
template <auto Event, class... Args> inline void notify(Args... args) noexcept {
  if (OpenObserver *watcher = state.observer; watcher != nullptr) [[unlikely]] {
    if (watcher->*Event != nullptr)
      (watcher->*Event)(watcher->context, args...);
  }
}

inline void observe_attempt(const char *attempt_name) noexcept {
  notify<&OpenObserver::attempt>(attempt_name);
}

inline void observe_preloaded_check(const char *archive_name) noexcept {
  notify<&OpenObserver::preloaded_check>(archive_name);
}

inline void observe_search_list(SearchTarget target, int list, const char *value,
                                const char *base_name) noexcept {
  notify<&OpenObserver::search_list>(target, list, value, base_name);
}

inline void observe_already_open(const char *filename, const qx_dlhandle *handle) noexcept {
  notify<&OpenObserver::already_open>(filename, handle);
}

inline void observe_descriptor(bool found, const char *dir, const char *base_name) noexcept {
  notify<&OpenObserver::descriptor>(found, dir, base_name);
}

inline void observe_dependency_begin(const char *name) noexcept {
  notify<&OpenObserver::dependency_begin>(name);
}

// A loader's answer in the trial; reads the message it left.
inline void observe_loader(const qx_dlvtable *loader, const char *filename,
                           qx_module module) noexcept {
  if (state.observer != nullptr) [[unlikely]]
    observing::loader(loader, filename, module);
}

// A candidate of the module file search; tests its readability again.
inline void observe_module_candidate(const char *filename) noexcept {
  if (state.observer != nullptr) [[unlikely]]
    observing::module_candidate(filename);
}

inline void observe_descriptor_read(bool read, const char *dlname, const char *old_library,
                                    const char *libdir, const char *dependency_libs,
                                    int installed) noexcept {
  if (state.observer != nullptr) [[unlikely]]
    observing::descriptor_read(read, dlname, old_library, libdir, dependency_libs, installed);
}

} // namespace vemi
