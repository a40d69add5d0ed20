#include "foundation/error.hpp"

#include <cstring>

#include "foundation/assert.hpp"
#include "state.hpp"

namespace {

// Fixed slots of 42 bytes each, in code order.
constexpr char error_message_table[QX_ERROR_MAX][42] = {
    "unknown error",
    "dlopen support not available",
    "invalid loader",
    "loader initialization failed",
    "loader removal failed",
    "file not found",
    "dependency library not found",
    "no symbols defined",
    "can't open the module",
    "can't close the module",
    "symbol not found",
    "not enough memory",
    "invalid module handle",
    "internal buffer overflow",
    "invalid errorcode",
    "library already shutdown",
    "can't close resident module",
    "internal error (code withdrawn)",
    "invalid search path insert position",
    "symbol visibility can be global or local",
};

} // namespace

namespace vemi {

const char *keep_host_message(const char *text) noexcept {
  if (text == nullptr)
    return nullptr;
  ApiLock lock;
  HostMessageRing &ring = host_message_ring();
  char *slot = ring.slots[ring.next];
  ring.next = (ring.next + 1) % HostMessageRing::slot_count;
  std::size_t n = std::strlen(text);
  if (n >= HostMessageRing::slot_size)
    n = HostMessageRing::slot_size - 1;
  std::memcpy(slot, text, n);
  slot[n] = '\0';
  return slot;
}

} // namespace vemi

using vemi::state;

extern "C" {

const char *qx__error_string(int errorcode) {
  vemi::ApiLock lock;
  VEMI_ASSERT(errorcode >= 0);
  VEMI_ASSERT(errorcode < QX_ERROR_MAX);
  return error_message_table[errorcode];
}

const char *qx__get_last_error(void) {
  vemi::ApiLock lock;
  return vemi::last_error_slot();
}

const char *qx__set_last_error(const char *errormsg) {
  vemi::ApiLock lock;
  vemi::last_error_slot() = errormsg;
  return errormsg;
}

const char *qx_dlerror(void) {
  vemi::ApiLock lock;
  const char *error = vemi::last_error_slot();
  vemi::last_error_slot() = nullptr;
  return error;
}

int qx_dladderror(const char *diagnostic) {
  vemi::ApiLock lock;
  VEMI_ASSERT(diagnostic);
  int index = state.next_error_code - QX_ERROR_MAX;
  void *grown = qx__realloc(static_cast<void *>(state.user_error_messages),
                            (static_cast<std::size_t>(index) + 1) * sizeof(const char *));
  if (grown == nullptr)
    return -1;
  state.user_error_messages = static_cast<const char **>(grown);
  state.user_error_messages[index] = diagnostic;
  return state.next_error_code++;
}

int qx_dlseterror(int errorcode) {
  vemi::ApiLock lock;
  if (errorcode < 0 || errorcode >= state.next_error_code) {
    vemi::set_error(QX_ERROR_INVALID_ERRORCODE);
    return 1;
  }
  if (errorcode < QX_ERROR_MAX)
    vemi::set_error(errorcode);
  else
    qx__set_last_error(state.user_error_messages[errorcode - QX_ERROR_MAX]);
  return 0;
}

} // extern "C"
