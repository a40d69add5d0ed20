// The subscribers' list, the events that need more than a call, and the two
// workers that report.
#include "modules/observer.hpp"

#include <cstdio>
#include <cstring>

#include "modules/handle_record.hpp"

namespace vemi {

const char *finding_text(Finding finding) noexcept {
  switch (finding) {
  case Finding::absent:
    return "absent";
  case Finding::not_regular:
    return "not a regular file";
  case Finding::unreadable:
    return "unreadable";
  case Finding::found:
    return "found";
  }
  // Reached only by a value outside the enumerators; the switch has no default.
  return "?";
}

// Builds a mask with one bit for each callback that is set, so that an event nobody follows can be
// skipped by a bit test.
unsigned events_wanted_by(const OpenObserver &o) noexcept {
  using O = OpenObserver;
  unsigned wanted = 0;
  const auto add = [&wanted](bool has, unsigned bit) { wanted |= has ? bit : 0; };
  add(o.attempt != nullptr, event_bit<&O::attempt>());
  add(o.preloaded_check != nullptr, event_bit<&O::preloaded_check>());
  add(o.search_list != nullptr, event_bit<&O::search_list>());
  add(o.candidate != nullptr, event_bit<&O::candidate>());
  add(o.loader != nullptr, event_bit<&O::loader>());
  add(o.already_open != nullptr, event_bit<&O::already_open>());
  add(o.descriptor != nullptr, event_bit<&O::descriptor>());
  add(o.descriptor_read != nullptr, event_bit<&O::descriptor_read>());
  add(o.dependency_begin != nullptr, event_bit<&O::dependency_begin>());
  add(o.dependency_end != nullptr, event_bit<&O::dependency_end>());
  add(o.open_begin != nullptr, event_bit<&O::open_begin>());
  add(o.open_end != nullptr, event_bit<&O::open_end>());
  add(o.bare_name != nullptr, event_bit<&O::bare_name>());
  add(o.closed != nullptr, event_bit<&O::closed>());
  add(o.lookup_failed != nullptr, event_bit<&O::lookup_failed>());
  return wanted;
}

namespace {

// The counts kept beside the list, after it changed.
void recount() noexcept {
  // Rebuilt from scratch, because a bit may be shared by several subscribers and cannot simply be
  // cleared when one leaves. Callers hold the lock.
  unsigned wanted = 0, misses = 0;
  for (unsigned i = 0; i < state.subscriber_count; ++i) {
    const OpenObserver &o = *state.subscribers[i];
    // An observer whose members may change later is taken to want everything, since changing them
    // triggers no recount.
    wanted |= o.members_fixed ? events_wanted_by(o) : ~0u;
    // Counts the subscribers that do not defer search misses and have a candidate callback, or
    // might set one later.
    if (!o.defers_search_misses && (!o.members_fixed || o.candidate != nullptr))
      ++misses;
  }
  state.wanted_events = wanted;
  state.miss_followers = misses;
}

} // namespace

// The list keeps the pointer, not a copy, so the observer must stay alive until it is
// unsubscribed. False means that the list is full and nothing changed.
bool subscribe(OpenObserver *observer) noexcept {
  ApiLock lock;
  if (state.subscriber_count == State::max_subscribers)
    return false;
  state.subscribers[state.subscriber_count++] = observer;
  recount();
  return true;
}

// Removes the first match only; an observer subscribed twice needs two calls. An unknown one is
// ignored.
void unsubscribe(OpenObserver *observer) noexcept {
  ApiLock lock;
  for (unsigned i = 0; i < state.subscriber_count; ++i) {
    if (state.subscribers[i] != observer)
      continue;
    // Shifting keeps the remaining subscribers in order: removing A from A, B, C leaves B, C and a
    // null slot.
    for (unsigned j = i + 1; j < state.subscriber_count; ++j)
      state.subscribers[j - 1] = state.subscribers[j];
    state.subscribers[--state.subscriber_count] = nullptr;
    recount();
    return;
  }
}

void observe_descriptor_read(bool read, const char *dlname, const char *old_library,
                             const char *libdir, const char *dependency_libs,
                             bool installed) noexcept {
  // Without a follower, neither the report nor the error text is prepared.
  if (!wants<&OpenObserver::descriptor_read>()) [[likely]]
    return;
  // The pending error is fetched only for a failed read; after a successful one it could belong to
  // something earlier.
  const DescriptorReport report{read,
                                dlname,
                                old_library,
                                libdir,
                                dependency_libs,
                                installed,
                                read ? nullptr : pending_error()};
  notify<&OpenObserver::descriptor_read>(report);
}

} // namespace vemi
