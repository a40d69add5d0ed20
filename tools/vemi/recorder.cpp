/*
 * Turns the library's callbacks during an open into a flat list of events, then pairs the
 * dependency events into outcomes. Each callback finds its recorder through the context pointer
 * and appends one event, stamped with the current nesting depth. Two pieces of state link
 * callbacks: the depth, raised and lowered around each dependency, and the last descriptor path,
 * which the read report is filed under. Both rely on the library reporting in the order it works.
 */
#include "recorder.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "cli.hpp"
#include "descriptor_check.hpp"

namespace vemi_tool {

namespace {

// Keeps null apart from empty text: null becomes no value, "" stays an empty string.
maybe_string copy(const char *text) { return text != nullptr ? maybe_string(text) : std::nullopt; }

} // namespace

const char *search_list_name(int list) {
  switch (list) {
  case vemi::search_list_user:
    return "user search path";
  case vemi::search_list_library_var:
    return QX_LIBRARY_PATH_VAR;
  case vemi::search_list_module_var:
    return QX_MODULE_PATH_VAR;
  case vemi::search_list_run_path:
    return "program's run path";
  case vemi::search_list_system:
    return "system path";
  // A list number without a name here still gets a readable label.
  default:
    return "path list";
  }
}

const char *event_kind_name(Event::Kind kind) {
  // Has no default, so a compiler that checks enum switches can point out a kind added without a
  // name; the return at the end serves values outside the enum.
  switch (kind) {
  case Event::Kind::attempt:
    return "attempt";
  case Event::Kind::preloaded_check:
    return "preloaded_check";
  case Event::Kind::search_list:
    return "search_list";
  case Event::Kind::candidate:
    return "candidate";
  case Event::Kind::loader:
    return "loader";
  case Event::Kind::already_open:
    return "already_open";
  case Event::Kind::descriptor:
    return "descriptor";
  case Event::Kind::descriptor_read:
    return "descriptor_read";
  case Event::Kind::dependency_begin:
    return "dependency_begin";
  case Event::Kind::dependency_end:
    return "dependency_end";
  }
  return "event";
}

Recorder::Recorder() {
  // The observer holds this object's address, so the recorder must stay where it is while
  // subscribed.
  observer_.context = this;
  observe_trial();
  observe_descriptors();
}

// The attempt names, the preloaded check, the search and the loaders' answers.
void Recorder::observe_trial() {
  observer_.attempt = [](void *context, const char *attempt_name) {
    self(context).add(Event::Kind::attempt).name = attempt_name;
  };
  observer_.preloaded_check = [](void *context, const char *archive_name) {
    self(context).add(Event::Kind::preloaded_check).name = archive_name;
  };
  observer_.search_list = [](void *context, vemi::SearchTarget target, int list, const char *value,
                             const char *base_name) {
    Event &event = self(context).add(Event::Kind::search_list);
    event.target = target;
    event.list = list;
    // A null value is recorded as no value, distinct from an empty list.
    event.value = copy(value);
    event.name = base_name;
  };
  observer_.candidate = [](void *context, vemi::SearchTarget target, const char *filename,
                           vemi::Finding finding) {
    Event &event = self(context).add(Event::Kind::candidate);
    event.target = target;
    event.file = filename;
    event.ok = finding == vemi::Finding::found;
  };
  observer_.loader = [](void *context, const char *loader_name, const char *filename, bool opened,
                        const char *message) {
    Event &event = self(context).add(Event::Kind::loader);
    event.loader = loader_name != nullptr ? loader_name : "(unnamed loader)";
    event.file = copy(filename);
    event.ok = opened;
    event.message = copy(message);
  };
  observer_.already_open = [](void *context, const char *filename, const qx_dlhandle *handle) {
    Event &event = self(context).add(Event::Kind::already_open);
    event.file = copy(filename);
    // Copied now, because later opens and closes change the count in the handle.
    event.ref_count = info_of(handle).ref_count;
  };
}

// The descriptor, its values and the opens of its dependencies.
void Recorder::observe_descriptors() {
  observer_.descriptor = [](void *context, bool found, const char *dir, const char *base_name) {
    Recorder &recorder = self(context);
    Event &event = recorder.add(Event::Kind::descriptor);
    // A directory mods and a base name foo give mods/foo; without a directory the base name stands
    // alone.
    std::string path = dir != nullptr ? std::string(dir) + "/" + base_name : base_name;
    event.file = path;
    event.ok = found;
    // The read report is recorded under this path, so it must arrive before the next descriptor is
    // announced. The path is stored even when nothing was found there.
    recorder.last_descriptor_ = path;
  };
  observer_.descriptor_read = [](void *context, const vemi::DescriptorReport &report) {
    Recorder &recorder = self(context);
    Event &event = recorder.add(Event::Kind::descriptor_read);
    event.file = recorder.last_descriptor_;
    event.ok = report.read;
    event.dlname = copy(report.dlname);
    event.old_library = copy(report.old_library);
    event.libdir = copy(report.libdir);
    event.dependency_libs = copy(report.dependency_libs);
    event.installed = report.installed;
    event.message = copy(report.message);
    if (!report.read) {
      // The open is still running: its pending message must survive the
      // second reading.
      const PendingErrorKept kept;
      // The file is read a second time to find the line at fault.
      event.diagnosis = diagnose_descriptor(recorder.last_descriptor_);
    }
  };
  observer_.dependency_begin = [](void *context, const char *name) {
    Recorder &recorder = self(context);
    recorder.add(Event::Kind::dependency_begin).name = name;
    // Raised after the event is added, so the begin event has the outer depth and what follows is
    // one deeper.
    ++recorder.depth_;
  };
  observer_.dependency_end = [](void *context, const char *name, const qx_dlhandle *handle,
                                const char *message) {
    Recorder &recorder = self(context);
    // Lowered before the event is added, so that the end has the depth of its begin: 0 for both,
    // with 1 for the events between.
    --recorder.depth_;
    Event &event = recorder.add(Event::Kind::dependency_end);
    event.name = name;
    event.ok = handle != nullptr;
    // Only the pointer is kept, so it is of use only while the dependency stays open.
    event.handle = handle;
    if (handle != nullptr)
      event.file = copy(info_of(handle).filename);
    event.message = copy(message);
    // The dependency's open has ended: its detail is the pending one.
    if (handle == nullptr && qx_dlerror_detail() != nullptr)
      event.detail = qx_dlerror_detail();
  };
}

Recorder::~Recorder() = default;

Event &Recorder::add(Event::Kind kind) {
  Event &event = events_.emplace_back();
  event.kind = kind;
  event.depth = depth_;
  return event;
}

// Replays the events with a stack of the dependencies still opening. If A begins, B begins and
// ends inside it, and A ends, the outcomes are A and B, with listed_by -1 and 0 and end positions
// 3 and 2.
std::vector<DependencyOutcome> Recorder::dependency_outcomes() const {
  std::vector<DependencyOutcome> outcomes;
  struct Open {
    // An index rather than a pointer, since the vector of outcomes may move its elements as it
    // grows.
    int outcome;
    std::size_t begin;
  };
  std::vector<Open> opening;
  for (std::size_t i = 0; i < events_.size(); ++i) {
    const Event &event = events_[i];
    if (event.kind == Event::Kind::dependency_begin) {
      DependencyOutcome &outcome = outcomes.emplace_back();
      outcome.name = event.name;
      // Whatever is on top of the stack is the dependency whose descriptor listed this one; -1
      // means the module being opened listed it.
      outcome.listed_by = opening.empty() ? -1 : opening.back().outcome;
      opening.push_back({static_cast<int>(outcomes.size() - 1), i});
    } else if (event.kind == Event::Kind::dependency_end && !opening.empty()) {
      const Open open = opening.back();
      opening.pop_back();
      DependencyOutcome &outcome = outcomes[static_cast<std::size_t>(open.outcome)];
      outcome.handle = event.handle;
      // The position of the end event, by which open_recorded sorts failures back into listed
      // order.
      outcome.end = i;
      if (event.handle == nullptr) {
        // Error, detail and reason are filled only for a dependency that gave no handle.
        outcome.error = event.message.value_or("unknown error");
        outcome.detail = event.detail;
        outcome.reason = cause_of(event.detail);
      }
    }
  }
  return outcomes;
}

} // namespace vemi_tool
