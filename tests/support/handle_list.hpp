// The library's list of open handles, read directly, for the tests that link
// the static library.
#pragma once

#include <vector>

#include "modules/handle_record.hpp"
#include "state.hpp"

namespace vemi_test {

// The open handles, newest first.
inline std::vector<qx_dlhandle *> open_list() {
  std::vector<qx_dlhandle *> list;
  for (qx_dlhandle *h = vemi::state.open_handles; h != nullptr; h = h->next)
    list.push_back(h);
  return list;
}

// How many handles are open.
inline int open_count() {
  int n = 0;
  for (const qx_dlhandle *h = vemi::state.open_handles; h != nullptr; h = h->next)
    ++n;
  return n;
}

} // namespace vemi_test
