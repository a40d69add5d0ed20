// Records the steps of the opens made while it is installed as the library's
// open observer, and tells from them why an open failed.
#pragma once

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "internals.hpp"

namespace vemi_tool {

using maybe_string = std::optional<std::string>;

struct Event {
  enum class Kind {
    attempt,          // name: the attempt name
    preloaded_check,  // name: the archive name
    search_list,      // list, value (unset: skipped), name: the base name, target
    candidate,        // file, ok: readable, target
    loader,           // loader, file (unset: the program), ok: opened, message
    already_open,     // file, ref_count
    descriptor,       // file (the descriptor's path), ok: found
    descriptor_read,  // ok: read, the values, message, diagnosis
    dependency_begin, // name
    dependency_end,   // name, ok: opened, file, message
  };
  Kind kind;
  int depth = 0; // nesting of dependency opens
  vemi::SearchTarget target = vemi::SearchTarget::module_file;
  int list = -1;
  std::string name;
  std::string loader;
  maybe_string file, value, message;
  bool ok = false;
  std::string detail; // for dependency_end: the detail of the dependency's error
  int ref_count = 0;
  const qx_dlhandle *handle = nullptr; // for dependency_end: the dependency opened
  maybe_string dlname, old_library, libdir, dependency_libs;
  bool installed = true;
  std::string diagnosis; // why a descriptor could not be read
};

// A dependency that a descriptor listed, and how its open went.
struct DependencyOutcome {
  std::string name;   // as the descriptor listed it
  int listed_by = -1; // the outcome whose descriptor listed it; -1: the name opened
  const qx_dlhandle *handle = nullptr; // null when it did not open
  std::string error;                   // the library's message, when it did not
  std::string detail;                  // the library's detail of the error, or empty
  std::string reason;                  // the cause that ends the detail, or empty
  std::size_t end = 0;                 // the event that ended its open
};

// The name of a list of the standard search order.
const char *search_list_name(int list);
const char *event_kind_name(Event::Kind kind);

class Recorder {
public:
  Recorder();
  ~Recorder();
  Recorder(const Recorder &) = delete;
  Recorder &operator=(const Recorder &) = delete;

  const std::vector<Event> &events() const { return events_; }
  void clear() { events_.clear(); }
  // Forgets the events after the first `count`.
  void truncate(std::size_t count) { events_.resize(std::min(count, events_.size())); }

  // Every dependency opened for the descriptors of the recorded open, at
  // every depth, in the order they were opened.
  std::vector<DependencyOutcome> dependency_outcomes() const;

private:
  void observe_trial();
  void observe_descriptors();
  Event &add(Event::Kind kind);
  static Recorder &self(void *context) { return *static_cast<Recorder *>(context); }

  vemi::OpenObserver observer_{};
  // Installed from the start: nothing opens before the constructor has set
  // the observer's members.
  ObserverInstalled installed_{&observer_};
  std::vector<Event> events_;
  int depth_ = 0;
  std::string last_descriptor_;
};

} // namespace vemi_tool
