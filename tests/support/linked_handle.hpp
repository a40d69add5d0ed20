// A handle record a test built by hand, put on the open list for as long as
// the object lives: the calls that take a handle refuse one that is not open.
#pragma once

#include "modules/handle_index.hpp"
#include "modules/handle_record.hpp"

namespace vemi_test {

class Linked {
public:
  explicit Linked(qx_dlhandle *handle) : handle_(handle) { vemi::link_open_handle(handle_); }
  ~Linked() { vemi::unlink_open_handle(handle_); }
  Linked(const Linked &) = delete;
  Linked &operator=(const Linked &) = delete;

private:
  qx_dlhandle *handle_;
};

} // namespace vemi_test
