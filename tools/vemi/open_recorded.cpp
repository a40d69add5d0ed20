#include "open_recorded.hpp"

namespace vemi_tool {

Opened open_recorded(const std::string &name, const Options &options, const Recorder &recorder) {
  Opened opened;
  opened.handle = open_name(name, options);
  if (opened.handle == nullptr) {
    opened.error =
        take_error(options.preload_only ? "no preloaded module of that name" : "unknown error");
    opened.reason = recorder.reason(opened.error);
  }
  return opened;
}

} // namespace vemi_tool
