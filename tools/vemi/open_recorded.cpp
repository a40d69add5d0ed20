#include "open_recorded.hpp"

#include <unistd.h>

#include <algorithm>

namespace vemi_tool {

namespace {

bool ends_with(const std::string &text, const std::string &end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// What a user should know beside the library's explanation of a failed open.
std::string notes_for(const std::string &name, const Options &options, const Opened &opened,
                      Recorder &recorder) {
  std::vector<std::string> notes;
  // Refused for a symbol it cannot resolve: a lazy open would have opened it.
  const std::string unresolved = "undefined symbol: ";
  if (const std::size_t at = opened.error.find(unresolved);
      !options.lazy && at != std::string::npos) {
    std::string symbol = opened.error.substr(at + unresolved.size());
    symbol = symbol.substr(0, symbol.find_first_of(" \t\n,;("));
    const std::size_t events = recorder.events().size();
    Options lazily = options;
    lazily.lazy = true;
    if (qx_dlhandle *handle = open_name(name, lazily)) {
      notes.push_back("a program opening lazily would open it and fail at the first call of " +
                      symbol);
      qx_dlclose(handle);
    }
    qx_dlerror();
    recorder.truncate(events);
  }
  if (!options.no_ext && !ends_with(name, QX_DESCRIPTOR_EXT) && !ends_with(name, QX_MODULE_EXT) &&
      access(name.c_str(), F_OK) == 0)
    notes.push_back(name + " exists as given: --no-ext opens it as given");
  std::string text;
  for (const std::string &note : notes)
    text += (text.empty() ? "" : "\n") + note;
  return text;
}

} // namespace

Opened open_recorded(const std::string &name, const Options &options, Recorder &recorder) {
  Opened opened;
  opened.handle = open_name(name, options);
  if (opened.handle == nullptr) {
    const char *detail = qx_dlerror_detail();
    opened.detail = detail != nullptr ? detail : "";
    opened.error =
        take_error(options.preload_only ? "no preloaded module of that name" : "unknown error");
    opened.reason = cause_of(opened.detail);
    opened.note = notes_for(name, options, opened, recorder);
    return opened;
  }
  // The library opens a descriptor's dependencies from the last listed to
  // the first, and finishes each after the dependencies it lists: by the end
  // of their opens, backwards, they come in the order listed, each before
  // the ones it lists.
  opened.dependencies = recorder.dependency_outcomes();
  for (std::size_t i = 0; i < opened.dependencies.size(); ++i)
    if (opened.dependencies[i].handle == nullptr)
      opened.failed.push_back(i);
  std::sort(opened.failed.begin(), opened.failed.end(), [&](std::size_t a, std::size_t b) {
    return opened.dependencies[a].end > opened.dependencies[b].end;
  });
  return opened;
}

std::string failed_dependency_text(const Opened &opened, std::size_t index) {
  const DependencyOutcome &outcome = opened.dependencies[index];
  std::string text = shown_name(outcome.name);
  if (outcome.listed_by >= 0)
    text += " (listed by " +
            shown_name(opened.dependencies[static_cast<std::size_t>(outcome.listed_by)].name) + ")";
  return text + ": " + with_reason(outcome.error, outcome.reason);
}

} // namespace vemi_tool
