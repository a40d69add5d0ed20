#include "recorder.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "descriptor_check.hpp"

namespace vemi_tool {

namespace {

maybe_string copy(const char *text) { return text != nullptr ? maybe_string(text) : std::nullopt; }

// The built-in messages that only say that something was not there.
bool says_only_not_found(const std::string &message) {
  return message == qx__error_string(QX_ERROR_FILE_NOT_FOUND) ||
         message == qx__error_string(QX_ERROR_NO_SYMBOLS);
}

// Whether a loader that did not open `filename` had a file before it: a name
// with a directory that is there, or a bare name that the host resolved in
// its own way. A host that did not find a bare name speaks of that name; one
// that found a file speaks of the file's path, or of a library it needs.
bool refused_a_file(const char *filename, const char *message) {
  if (filename == nullptr || message == nullptr)
    return false;
  if (std::strchr(filename, '/') != nullptr)
    return access(filename, F_OK) == 0;
  const std::size_t length = std::strlen(filename);
  return !(std::strncmp(message, filename, length) == 0 && message[length] == ':');
}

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
  default:
    return "path list";
  }
}

const char *event_kind_name(Event::Kind kind) {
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
    event.found_file = !opened && refused_a_file(filename, message);
  };
  observer_.already_open = [](void *context, const char *filename, const qx_dlhandle *handle) {
    Event &event = self(context).add(Event::Kind::already_open);
    event.file = copy(filename);
    event.ref_count = info_of(handle).ref_count;
  };
}

// The descriptor, its values and the opens of its dependencies.
void Recorder::observe_descriptors() {
  observer_.descriptor = [](void *context, bool found, const char *dir, const char *base_name) {
    Recorder &recorder = self(context);
    Event &event = recorder.add(Event::Kind::descriptor);
    std::string path = dir != nullptr ? std::string(dir) + "/" + base_name : base_name;
    event.file = path;
    event.ok = found;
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
    event.installed = report.installed != 0;
    event.message = copy(report.message);
    if (!report.read) {
      // The open is still running: its pending message must survive the
      // second reading.
      const PendingErrorKept kept;
      event.diagnosis = diagnose_descriptor(recorder.last_descriptor_);
    }
  };
  observer_.dependency_begin = [](void *context, const char *name) {
    Recorder &recorder = self(context);
    recorder.add(Event::Kind::dependency_begin).name = name;
    ++recorder.depth_;
  };
  observer_.dependency_end = [](void *context, const char *name, const qx_dlhandle *handle,
                                const char *message) {
    Recorder &recorder = self(context);
    --recorder.depth_;
    Event &event = recorder.add(Event::Kind::dependency_end);
    event.name = name;
    event.ok = handle != nullptr;
    event.handle = handle;
    if (handle != nullptr)
      event.file = copy(info_of(handle).filename);
    event.message = copy(message);
  };
}

Recorder::~Recorder() = default;

Event &Recorder::add(Event::Kind kind) {
  Event &event = events_.emplace_back();
  event.kind = kind;
  event.depth = depth_;
  return event;
}

std::string Recorder::reason(const std::string &final_error) const {
  return reason_between(0, events_.size(), 0, final_error);
}

std::string Recorder::reason_between(std::size_t first, std::size_t last, int depth,
                                     const std::string &final_error) const {
  for (std::size_t i = last; i-- > first;) {
    const Event *event = &events_[i];
    if (event->depth != depth || event->ok)
      continue;
    if (event->kind == Event::Kind::descriptor_read)
      return "cannot read the descriptor: " + event->diagnosis;
    if (event->kind == Event::Kind::loader && event->found_file && event->message &&
        *event->message != final_error && !says_only_not_found(*event->message))
      return event->loader + " refused " + *event->file + ": " + *event->message;
  }
  return places_tried(first, last, depth);
}

std::size_t Recorder::last_descriptor_read(std::size_t first, std::size_t last, int depth) const {
  for (std::size_t i = last; i-- > first;) {
    const Event &event = events_[i];
    if (event.depth == depth && event.kind == Event::Kind::descriptor_read && event.ok)
      return i;
  }
  return last;
}

std::string Recorder::places_tried(std::size_t first, std::size_t last, int depth) const {
  // The last descriptor read, and what was tried for its module after it.
  const std::size_t read = last_descriptor_read(first, last, depth);
  if (read == last)
    return {};
  std::vector<std::string> places;
  auto add = [&](const std::string &place) {
    if (std::find(places.begin(), places.end(), place) == places.end())
      places.push_back(place);
  };
  const Event &descriptor = events_[read];
  for (std::size_t i = read + 1; i < last; ++i) {
    const Event &event = events_[i];
    if (event.depth != depth)
      continue;
    if (event.kind == Event::Kind::attempt || event.kind == Event::Kind::descriptor)
      break;
    if (event.kind != Event::Kind::loader || !event.file)
      continue;
    // The old library is looked for among the preloaded modules only.
    add(*event.file == descriptor.old_library ? "the preloaded copy " + *event.file : *event.file);
  }
  if (places.empty())
    return {};
  const std::string file = descriptor.file.value_or("the descriptor");
  std::string text = descriptor.dlname
                         ? *descriptor.dlname + ", the module that " + file + " names,"
                         : "the module that " + file + " names";
  text += " is in none of the places tried: ";
  for (std::size_t i = 0; i < places.size(); ++i)
    text += (i == 0 ? "" : ", ") + places[i];
  return text;
}

std::vector<DependencyOutcome> Recorder::dependency_outcomes() const {
  std::vector<DependencyOutcome> outcomes;
  struct Open {
    int outcome;
    std::size_t begin;
  };
  std::vector<Open> opening;
  for (std::size_t i = 0; i < events_.size(); ++i) {
    const Event &event = events_[i];
    if (event.kind == Event::Kind::dependency_begin) {
      DependencyOutcome &outcome = outcomes.emplace_back();
      outcome.name = event.name;
      outcome.listed_by = opening.empty() ? -1 : opening.back().outcome;
      opening.push_back({static_cast<int>(outcomes.size() - 1), i});
    } else if (event.kind == Event::Kind::dependency_end && !opening.empty()) {
      const Open open = opening.back();
      opening.pop_back();
      DependencyOutcome &outcome = outcomes[static_cast<std::size_t>(open.outcome)];
      outcome.handle = event.handle;
      outcome.end = i;
      if (event.handle == nullptr) {
        outcome.error = event.message.value_or("unknown error");
        outcome.reason = reason_between(open.begin + 1, i, event.depth + 1, outcome.error);
      }
    }
  }
  return outcomes;
}

} // namespace vemi_tool
