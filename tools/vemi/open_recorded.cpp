#include "open_recorded.hpp"

#include <algorithm>

namespace vemi_tool {

Opened open_recorded(const std::string &name, const Options &options, const Recorder &recorder) {
  Opened opened;
  opened.handle = open_name(name, options);
  if (opened.handle == nullptr) {
    opened.error =
        take_error(options.preload_only ? "no preloaded module of that name" : "unknown error");
    opened.reason = recorder.reason(opened.error);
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
