// The events of the library's opens, closes and failed lookups: one stream
// that several subscribers follow. The explanation of a failed open (the
// detail of its error), the log that VEMI_DEBUG asks for and the tracing
// tool are its subscribers. With none subscribed, each event is one untaken
// branch.
#pragma once

#include <type_traits>

#include "vemi.h"

#include "foundation/error.hpp"
#include "state.hpp"

namespace vemi {

// What a directory search is looking for.
enum class SearchTarget { module_file, descriptor };

// What a candidate path turned out to be.
enum class Finding { absent, not_regular, unreadable, found };
const char *finding_text(Finding finding) noexcept;

// The values read from a descriptor, or why they could not be read.
struct DescriptorReport {
  bool read;                   // false: the file could not be parsed
  const char *dlname;          // null when absent
  const char *old_library;     // null when absent
  const char *libdir;          // null when absent
  const char *dependency_libs; // null when absent
  bool installed;
  const char *message; // the last error after a failed read, else null
};

// A subscriber. Every member except `context` may be null: that event is not
// wanted. The strings and handles passed are valid only during the call.
struct OpenObserver {
  void *context;
  // The open driver starts on one attempt name (extension already appended).
  void (*attempt)(void *context, const char *attempt_name);
  // The preloaded-symbol loader alone is about to be asked for this archive.
  void (*preloaded_check)(void *context, const char *archive_name);
  // A path list of the standard order (search_list_user to search_list_system
  // of location/dir_search.hpp) is about to be searched for
  // `base_name`; `value` is null when the list is not set and is skipped.
  void (*search_list)(void *context, SearchTarget target, int list, const char *value,
                      const char *base_name);
  // A candidate of a search, or a path the library examined, and what it is.
  void (*candidate)(void *context, SearchTarget target, const char *filename, Finding finding);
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
  // A public open call starts (`name` null: the program itself), and ends
  // with `handle`, or with null and the error `message` pending.
  void (*open_begin)(void *context, const char *name);
  void (*open_end)(void *context, const char *name, const qx_dlhandle *handle, const char *message);
  // No file of the name was found in any list: the loaders are handed the
  // bare name to resolve in their own way.
  void (*bare_name)(void *context, const char *name);
  // A handle was closed: `unloaded` when it was its last reference.
  void (*closed)(void *context, const qx_dlhandle *handle, bool unloaded, int errors);
  // A lookup of `symbol` in `handle` failed with `message` pending.
  void (*lookup_failed)(void *context, const qx_dlhandle *handle, const char *symbol,
                        const char *message);
  // Told of a search's candidates only when they are found: the ones it
  // passes over (absent, not a regular file, unreadable) are left out.
  bool defers_search_misses;
  // Its members are set before it subscribes and stay as they are: the
  // events none of the subscribers has a member for then cost nothing.
  // (Without it, every event is passed on and a null member skipped.)
  bool members_fixed;
};

// Adds `observer` to the subscribers, after those there already; false when
// there is no room. Removing one that is not subscribed does nothing.
bool subscribe(OpenObserver *observer) noexcept;
void unsubscribe(OpenObserver *observer) noexcept;

template <auto A, auto B> constexpr bool same_member() noexcept {
  if constexpr (std::is_same_v<decltype(A), decltype(B)>)
    return A == B;
  else
    return false;
}

template <auto Event, auto... Members> constexpr unsigned index_among() noexcept {
  unsigned i = 0, at = ~0u;
  ((same_member<Event, Members>() ? (at = i, ++i) : ++i), ...);
  return at;
}

// The bit of the event `Event` in the set of events some subscriber wants.
template <auto Event> constexpr unsigned event_bit() noexcept {
  using O = OpenObserver;
  constexpr unsigned index =
      index_among<Event, &O::attempt, &O::preloaded_check, &O::search_list, &O::candidate,
                  &O::loader, &O::already_open, &O::descriptor, &O::descriptor_read,
                  &O::dependency_begin, &O::dependency_end, &O::open_begin, &O::open_end,
                  &O::bare_name, &O::closed, &O::lookup_failed>();
  static_assert(index < 32, "an event of OpenObserver");
  return 1u << index;
}

// The events `observer` has a member for.
unsigned events_wanted_by(const OpenObserver &observer) noexcept;

// Whether a subscriber wants the event `Event`.
template <auto Event> inline bool wants() noexcept {
  return (state.wanted_events & event_bit<Event>()) != 0;
}

// Calls the member `Event` of every subscriber that has it, in the order
// they subscribed.
template <auto Event, class... Args> inline void notify(Args... args) noexcept {
  if (!wants<Event>()) [[likely]]
    return;
  const unsigned count = state.subscriber_count;
  for (unsigned i = 0; i < count && i < state.subscriber_count; ++i) {
    OpenObserver *watcher = state.subscribers[i];
    if (watcher->*Event != nullptr)
      (watcher->*Event)(watcher->context, args...);
  }
}

inline bool anyone_subscribed() noexcept { return state.subscriber_count != 0; }

// Whether a subscriber wants the candidates a search passes over.
inline bool follows_search_misses() noexcept { return state.miss_followers != 0; }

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

inline void observe_candidate(SearchTarget target, const char *filename, Finding finding) noexcept {
  notify<&OpenObserver::candidate>(target, filename, finding);
}

// A candidate that a search passes over: told only to the subscribers that
// follow such candidates.
inline void observe_search_miss(SearchTarget target, const char *filename,
                                Finding finding) noexcept {
  if (!follows_search_misses()) [[likely]]
    return;
  const unsigned count = state.subscriber_count;
  for (unsigned i = 0; i < count && i < state.subscriber_count; ++i) {
    OpenObserver *watcher = state.subscribers[i];
    if (!watcher->defers_search_misses && watcher->candidate != nullptr)
      watcher->candidate(watcher->context, target, filename, finding);
  }
}

inline void observe_bare_name(const char *name) noexcept { notify<&OpenObserver::bare_name>(name); }

inline void observe_open_begin(const char *name) noexcept {
  notify<&OpenObserver::open_begin>(name);
}

inline void observe_open_end(const char *name, const qx_dlhandle *handle) noexcept {
  if (wants<&OpenObserver::open_end>()) [[unlikely]]
    notify<&OpenObserver::open_end>(name, handle, handle != nullptr ? nullptr : pending_error());
}

inline void observe_closed(const qx_dlhandle *handle, bool unloaded, int errors) noexcept {
  notify<&OpenObserver::closed>(handle, unloaded, errors);
}

inline void observe_lookup_failed(const qx_dlhandle *handle, const char *symbol) noexcept {
  if (wants<&OpenObserver::lookup_failed>()) [[unlikely]]
    notify<&OpenObserver::lookup_failed>(handle, symbol, pending_error());
}

// A loader's answer in the trial; reads the message it left.
inline void observe_loader(const qx_dlvtable *loader, const char *filename,
                           qx_module module) noexcept {
  if (wants<&OpenObserver::loader>()) [[unlikely]]
    notify<&OpenObserver::loader>(loader != nullptr ? loader->name : nullptr, filename,
                                  module != nullptr, module != nullptr ? nullptr : pending_error());
}

void observe_descriptor_read(bool read, const char *dlname, const char *old_library,
                             const char *libdir, const char *dependency_libs,
                             bool installed) noexcept;

// The subscribers of the library's own: the explanation of failed opens is
// followed from start-up on, the VEMI_DEBUG log when the environment asks for
// it (read at start-up). Both stop with the last qx_dlexit.
void start_builtin_subscribers() noexcept;
void stop_builtin_subscribers() noexcept;

} // namespace vemi
