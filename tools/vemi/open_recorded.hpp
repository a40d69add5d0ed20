// One name opened as a command opens it, with the steps of the open recorded
// and, when it fails, the step that explains it.
#pragma once

#include <string>

#include "cli.hpp"
#include "recorder.hpp"

namespace vemi_tool {

struct Opened {
  qx_dlhandle *handle = nullptr; // null when the name did not open
  std::string error;             // the library's message, when it did not
  std::string detail;            // the library's detail of the error, or empty
  std::string reason;            // the cause that ends the detail, or empty
  std::string note;              // what else a user should know, one line each, or empty
  // When it opened: every dependency its descriptors listed, and which of
  // them did not open (the module opened all the same).
  std::vector<DependencyOutcome> dependencies;
  // Indexes into `dependencies`, in the order the descriptors list them, a
  // dependency's own after it.
  std::vector<std::size_t> failed;
};

// Opens `name` as open_name does while `recorder` is installed, and takes the
// library's message and the recorded reason when it fails, or the outcomes
// of the dependencies when it opens.
Opened open_recorded(const std::string &name, const Options &options, Recorder &recorder);

// One dependency that did not open, for a line of text:
// "NAME: ERROR (REASON)", with " (listed by PARENT)" after a name that a
// dependency's own descriptor listed.
std::string failed_dependency_text(const Opened &opened, std::size_t index);

} // namespace vemi_tool
