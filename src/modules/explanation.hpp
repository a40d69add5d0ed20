// The explanation of a failed open: what each open call tried, kept only as
// far as a failure needs it, and made the detail of its error when it fails.
#pragma once

#include <cstddef>

#include "vemi.h"

namespace vemi {

struct Detail;
struct OpenObserver;

// One public open call, followed by the explanation for as long as it runs
// (an object on the caller's stack; calls nest when a module's own code or
// a descriptor's dependency opens another). `entry_detail` is the detail
// pending when the call began, which the caller holds for as long. An open
// that writes no line (a path, a module open already) costs a few stores;
// `end` with no handle makes what the call tried the detail of the pending
// error.
class ExplainedOpen {
public:
  explicit ExplainedOpen(Detail *entry_detail) noexcept;
  ~ExplainedOpen();
  ExplainedOpen(const ExplainedOpen &) = delete;
  ExplainedOpen &operator=(const ExplainedOpen &) = delete;

  void end(const qx_dlhandle *handle) noexcept;

  // The explanation's record of this call (explanation.cpp).
  ExplainedOpen *outer = nullptr;
  std::size_t depth = 0; // of nesting: its lines are indented by twice this
  // Where its lines begin in the thread's text and the lines left out before
  // them; unknown until it writes its first line.
  std::size_t start = unknown;
  std::size_t omitted = 0;
  Detail *entry_detail = nullptr;
  static constexpr std::size_t unknown = ~std::size_t{0};
  bool active = false;
  bool refused = false;         // a file that was found was refused by a loader
  std::size_t refused_path = 0; // where the refused line's path begins
  std::size_t refused_length = 0;
};

// The subscriber that records the lines, followed from start-up on.
OpenObserver &explanation_subscriber() noexcept;
void start_explaining() noexcept;
void stop_explaining() noexcept;
// Frees the calling thread's explanation.
void free_explanation() noexcept;

} // namespace vemi
