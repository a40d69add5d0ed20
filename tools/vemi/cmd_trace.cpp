// vemi trace: every step of one open.
#include <cstdio>

#include "commands.hpp"
#include "internals.hpp"
#include "json.hpp"
#include "open_recorded.hpp"

namespace vemi_tool {

namespace {

const char *target_name(vemi::SearchTarget target) {
  return target == vemi::SearchTarget::descriptor ? "descriptor" : "module";
}

// Writes the kind and depth for each event, then the fields that belong to its kind. The same
// member can go out under different keys: event.name is "archive" for a preloaded check and
// "base_name" for a search list. The switch has no default, so a new kind without a case would
// show only its kind and depth.
std::string event_json(const Event &event) {
  json::Object object;
  object.add("event", json::string(event_kind_name(event.kind)))
      .add("depth", json::number(event.depth));
  switch (event.kind) {
  case Event::Kind::attempt:
  case Event::Kind::dependency_begin:
    object.add("name", json::string(event.name));
    break;
  case Event::Kind::preloaded_check:
    object.add("archive", json::string(event.name));
    break;
  case Event::Kind::search_list:
    object.add("target", json::string(target_name(event.target)))
        .add("list", json::string(search_list_name(event.list)))
        .add("value", json::string_or_null(event.value))
        .add("base_name", json::string(event.name));
    break;
  case Event::Kind::candidate:
    object.add("target", json::string(target_name(event.target)))
        .add("file", json::string_or_null(event.file))
        .add("readable", json::boolean(event.ok));
    break;
  case Event::Kind::loader:
    object.add("loader", json::string(event.loader))
        .add("file", json::string_or_null(event.file))
        .add("opened", json::boolean(event.ok))
        .add("message", json::string_or_null(event.message));
    break;
  case Event::Kind::already_open:
    object.add("file", json::string_or_null(event.file))
        .add("ref_count", json::number(event.ref_count));
    break;
  case Event::Kind::descriptor:
    object.add("file", json::string_or_null(event.file)).add("found", json::boolean(event.ok));
    break;
  case Event::Kind::descriptor_read:
    object.add("file", json::string_or_null(event.file)).add("read", json::boolean(event.ok));
    // The outcome picks the keys: the values of the descriptor when it was read, otherwise the
    // diagnosis as "message".
    if (event.ok)
      object.add("dlname", json::string_or_null(event.dlname))
          .add("old_library", json::string_or_null(event.old_library))
          .add("libdir", json::string_or_null(event.libdir))
          .add("dependency_libs", json::string_or_null(event.dependency_libs))
          .add("installed", json::boolean(event.installed));
    else
      object.add("message", json::string(event.diagnosis));
    break;
  case Event::Kind::dependency_end:
    object.add("name", json::string(event.name))
        .add("opened", json::boolean(event.ok))
        .add("file", json::string_or_null(event.file))
        .add("message", json::string_or_null(event.message));
    break;
  }
  return object.text();
}

// Prints the events as an indented story: dependency opens nest under their
// descriptor, loaders under the candidate or place they were given.
class TextTrace {
public:
  void print(const std::vector<Event> &events) {
    for (const Event &event : events)
      print(event);
  }

private:
  // What was printed last at one level of nesting. Events do not say what they belong to, so
  // trial_indent uses this to place the loader and already-open lines that follow.
  enum class Mode { top, preload, search, search_found, fallback, descriptor };

  static void line(int indent, const std::string &text) {
    // The `*` takes the width from `indent` and pads the empty string to it, which gives that many
    // spaces.
    std::printf("%*s%s\n", indent, "", one_line(text).c_str());
  }

  // Where the answers of a trial go, from what came before them.
  int trial_indent(int base) {
    // Held by reference because the search case below changes the mode for the trials that come
    // after.
    Mode &mode = modes_.back();
    switch (mode) {
    case Mode::top:
      return base + 2;
    case Mode::preload:
    case Mode::descriptor:
    case Mode::fallback:
      return base + 4;
    case Mode::search_found:
      return base + 6;
    // A trial arrives while no candidate since the last search list was readable. The notice is
    // printed once, as the mode then becomes fallback: at depth 1 the base is 4, the notice stands
    // at column 6, and this trial and the following ones at column 8.
    case Mode::search:
      line(base + 2, "no readable file in the search lists: the loaders get the name itself");
      mode = Mode::fallback;
      return base + 4;
    }
    return base + 2;
  }

  // Values that are not set are left out, while one that is set but empty shows as ''. Each ends
  // in a space, so a lone dlname gives "dlname='x' installed=yes".
  static std::string values(const Event &event) {
    std::string text;
    auto add = [&](const char *key, const maybe_string &value) {
      if (value)
        text += std::string(key) + "='" + *value + "' ";
    };
    add("dlname", event.dlname);
    add("old_library", event.old_library);
    add("libdir", event.libdir);
    add("dependency_libs", event.dependency_libs);
    return text + "installed=" + (event.installed ? "yes" : "no");
  }

  void print(const Event &event) {
    // Each level of depth is four columns wide, so an attempt at depth 2 starts at column 8 and
    // its steps at 10 or further in.
    const int base = 4 * event.depth;
    switch (event.kind) {
    case Event::Kind::attempt:
      line(base, "attempt " + event.name);
      modes_.back() = Mode::top;
      break;
    case Event::Kind::preloaded_check:
      line(base + 2, "preloaded check: archive " + event.name);
      modes_.back() = Mode::preload;
      break;
    case Event::Kind::search_list:
      if (event.value)
        line(base + 2, std::string(search_list_name(event.list)) + " '" + *event.value +
                           "': looking for " + event.name);
      else
        line(base + 2, std::string(search_list_name(event.list)) + ": not set");
      // Set for a list without a value too. It also drops an earlier search_found, so a readable
      // candidate counts only until the next list begins.
      modes_.back() = Mode::search;
      break;
    case Event::Kind::candidate:
      // The file is dereferenced without a test, so a candidate event must carry one; loader
      // events may come without.
      line(base + 4, *event.file + (event.ok ? ": readable" : ": not readable"));
      // An unreadable candidate leaves the mode alone, so one that follows a readable candidate in
      // the same list does not undo it.
      if (event.ok)
        modes_.back() = Mode::search_found;
      break;
    case Event::Kind::loader: {
      const int indent = trial_indent(base);
      // An event without a file stands for opening the program itself.
      const std::string file = event.file ? *event.file : "the program itself";
      line(indent, event.loader + " tries " + file + ": " +
                       (event.ok ? "opened" : "not opened: " + event.message.value_or("")));
      break;
    }
    case Event::Kind::already_open:
      line(trial_indent(base), event.file.value_or("the program") +
                                   " is already open (reference count now " +
                                   std::to_string(event.ref_count) + ")");
      break;
    case Event::Kind::descriptor:
      line(base + 2, "descriptor " + *event.file + (event.ok ? ": found" : ": not found"));
      modes_.back() = Mode::descriptor;
      break;
    case Event::Kind::descriptor_read:
      line(base + 4, event.ok ? values(event) : "not readable: " + event.diagnosis);
      modes_.back() = Mode::descriptor;
      break;
    case Event::Kind::dependency_begin:
      line(base + 2, "dependency " + event.name);
      // The dependency gets a mode of its own, so its steps cannot disturb the one kept for the
      // module that listed it.
      modes_.push_back(Mode::top);
      break;
    case Event::Kind::dependency_end:
      // Drops the mode of the dependency but keeps the bottom entry, because back() on an empty
      // vector is undefined.
      if (modes_.size() > 1)
        modes_.pop_back();
      line(base + 2, "dependency " + event.name + ": " +
                         (event.ok ? "opened " + event.file.value_or("the program")
                                   : "not opened: " + event.message.value_or("")));
      // Back at the level of the module that listed the dependency, its own loader lines belong
      // under its descriptor again.
      modes_.back() = Mode::descriptor;
      break;
    }
  }

  // Starts with one entry so that back() is valid from the first event on; dependency_begin and
  // dependency_end push and pop the others.
  std::vector<Mode> modes_{Mode::top};
};

} // namespace

// Opens the name first and prints afterwards from what the recorder kept, so a failed open shows
// its steps too. The first operand is read without a check, so the caller must have made sure that
// there is one.
int run_trace(const Command &command, const Options &options) {
  const std::string &name = options.operands[0];
  Recorder recorder;
  const Opened opened = open_recorded(name, options, recorder);
  qx_dlhandle *handle = opened.handle;
  const std::string &error = opened.error;
  const std::string &reason = opened.reason;
  const std::string &detail = opened.detail;

  if (options.json) {
    std::vector<std::string> events;
    for (const Event &event : recorder.events())
      events.push_back(event_json(event));
    json::Object result;
    // The option is stored as a negative: no_ext set gives "extension_trial": false.
    result.add("name", json::string(name))
        .add("extension_trial", json::boolean(!options.no_ext))
        .add("events", json::array(events));
    if (handle != nullptr) {
      const qx_dlinfo &info = *qx_dlgetinfo(handle);
      result.add("ok", json::boolean(true))
          .add("filename", json::string_or_null(info.filename))
          .add("module", json::string_or_null(info.name))
          .add("ref_count", json::number(info.ref_count));
    } else {
      add_failure(result, error, detail, opened.note);
    }
    std::printf("%s\n", result.text().c_str());
  } else {
    std::printf("trace %s%s\n", name.c_str(), options.no_ext ? "" : " (extension trial)");
    TextTrace().print(recorder.events());
    if (handle != nullptr) {
      const qx_dlinfo &info = *qx_dlgetinfo(handle);
      std::printf("result: opened %s (module %s, reference count %d)\n",
                  info.filename != nullptr ? info.filename : "the program itself",
                  info.name != nullptr ? info.name : "(none)", info.ref_count);
    } else {
      std::printf("result: not opened: %s\n", one_line(error).c_str());
      // The text form adds the reason only when there is one; the JSON object and the error report
      // are given `detail` instead.
      if (!reason.empty())
        std::printf("reason: %s\n", one_line(reason).c_str());
    }
  }

  // Runs after both output forms, so the trace and its result line are written before the failure
  // is reported.
  if (handle == nullptr) {
    report_open_failure(command, name, error, detail, opened.note);
    return exit_failed;
  }
  return exit_ok;
}

} // namespace vemi_tool
