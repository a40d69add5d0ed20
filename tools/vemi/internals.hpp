// What the tool needs of the library beyond its public interface: the open
// observer, a handle's loader and dependencies, a loader asked directly, and
// the descriptor reader and dependency list tokenizer. This header and internals.cpp are the only
// files of the tool that include the library's own headers.
#pragma once

#include <string>
#include <vector>

#include "vemi.h"

#include "foundation/alloc_seam.hpp"
#include "foundation/error.hpp"
#include "location/dependency_list.hpp"
#include "location/descriptor_reader.hpp"
#include "location/dir_search.hpp"
#include "modules/observer.hpp"

namespace vemi_tool {

// The dependency handles of a handle, in the order its descriptor lists them.
std::vector<qx_dlhandle *> dependencies_of(const qx_dlhandle *handle);

// The name of the loader that opened `handle`, or null.
const char *loader_name(const qx_dlhandle *handle);

// The loader's symbol prefix for `handle` ("" when it has none).
std::string symbol_prefix(const qx_dlhandle *handle);

// Asks the loader that opened `handle` for `symbol` exactly as given, the
// library's pending message left as it was.
void *ask_loader(const qx_dlhandle *handle, const std::string &symbol);

// The names a lookup of the module that `name` resolves to (as qx_dlforeachsym
// finds it) can find, each with whether it is a module-local name
// (<module>_QXX_<name>, which a lookup tries first). False with the
// library's error pending when the module cannot be found or read.
struct ListedName {
  std::string name;
  bool module_local;
};
bool list_module_names(const std::string &name, qx_dladvise *advise,
                       std::vector<ListedName> &names);

// The public fields of a handle that the observer passes as const.
const qx_dlinfo &info_of(const qx_dlhandle *handle);

// Subscribes `observer` to the library's events for as long as it lives.
class ObserverInstalled {
public:
  explicit ObserverInstalled(vemi::OpenObserver *observer);
  ~ObserverInstalled();
  ObserverInstalled(const ObserverInstalled &) = delete;
  ObserverInstalled &operator=(const ObserverInstalled &) = delete;

private:
  vemi::OpenObserver *observer_;
};

// Keeps the library's pending message across a call that may replace it.
class PendingErrorKept {
public:
  PendingErrorKept() = default;
  ~PendingErrorKept() { pending_.restore(); }
  PendingErrorKept(const PendingErrorKept &) = delete;
  PendingErrorKept &operator=(const PendingErrorKept &) = delete;

private:
  vemi::SavedError pending_; // the message with its detail
};

} // namespace vemi_tool
