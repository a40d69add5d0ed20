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
  return "?";
}

bool subscribe(OpenObserver *observer) noexcept {
  ApiLock lock;
  if (state.subscriber_count == State::max_subscribers)
    return false;
  state.subscribers[state.subscriber_count++] = observer;
  return true;
}

void unsubscribe(OpenObserver *observer) noexcept {
  ApiLock lock;
  for (unsigned i = 0; i < state.subscriber_count; ++i) {
    if (state.subscribers[i] != observer)
      continue;
    for (unsigned j = i + 1; j < state.subscriber_count; ++j)
      state.subscribers[j - 1] = state.subscribers[j];
    state.subscribers[--state.subscriber_count] = nullptr;
    return;
  }
}

void observe_descriptor_read(bool read, const char *dlname, const char *old_library,
                             const char *libdir, const char *dependency_libs,
                             bool installed) noexcept {
  if (!anyone_subscribed()) [[likely]]
    return;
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
