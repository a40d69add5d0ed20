// The check of qx_dladvise_interface, made by the trial before any loader
// is asked, and for a module that is open already from the pairs kept with
// its handle.
#pragma once

#include "modules/advice.hpp"
#include "state.hpp"
#include "vemi.h"

namespace vemi {

// The advice's interface request, or null when it asks for none.
inline const AdviceRecord *interface_request(qx_dladvise *advise) noexcept {
  const AdviceRecord *tail = advice_tail(advise);
  return tail != nullptr && tail->interface_id != nullptr ? tail : nullptr;
}

// Checks the module that the trial of `filename` through `vtable` (null:
// every loader) would open, and keeps its pairs in `record` for later
// checks. True when it declares the interface; false with "can't open the
// module" (or "not enough memory") pending.
bool check_new_module(const AdviceRecord &request, const char *filename, const qx_dlvtable *vtable,
                      qx_dlhandle *record) noexcept;

// The same for a module that is open already: its pairs are read once and
// kept with the handle.
bool check_open_module(const AdviceRecord &request, qx_dlhandle *handle) noexcept;

// For the time of an open whose advice asks for an interface: the module
// name whose pairs the checks read.
class CheckedModuleName {
public:
  CheckedModuleName(const AdviceRecord *request, const char *module_name) noexcept
      : saved_(state.checked_module_name), active_(request != nullptr) {
    if (active_)
      state.checked_module_name = module_name;
  }
  ~CheckedModuleName() {
    if (active_)
      state.checked_module_name = saved_;
  }
  CheckedModuleName(const CheckedModuleName &) = delete;
  CheckedModuleName &operator=(const CheckedModuleName &) = delete;

private:
  const char *saved_;
  bool active_;
};

} // namespace vemi
