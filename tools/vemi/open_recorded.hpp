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
  std::string reason;            // the step that explains the error, or empty
};

// Opens `name` as open_name does while `recorder` is installed, and takes the
// library's message and the recorded reason when it fails.
Opened open_recorded(const std::string &name, const Options &options, const Recorder &recorder);

} // namespace vemi_tool
