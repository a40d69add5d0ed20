#include "foundation/error.hpp"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "foundation/alloc_seam.hpp"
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

namespace {

// A pending error, message and detail together, replaces the one before.
void replace_pending(const char *message, Detail *detail) noexcept {
  Detail *&slot = last_detail_slot();
  Detail *old = slot;
  last_error_slot() = message;
  slot = detail;
  release_detail(old);
}

} // namespace

Detail *make_detail(const char *text, std::size_t length) noexcept {
  if (text == nullptr || length == 0)
    return nullptr;
  // Room for the last line of a cut text: "\n... N more".
  constexpr std::size_t tail_room = 32;
  std::size_t kept = length;
  std::size_t left_out = 0;
  if (length > max_detail_length) {
    kept = max_detail_length - tail_room;
    // Whole lines only, where there is a line break to cut at.
    for (std::size_t i = kept; i > 0; --i)
      if (text[i - 1] == '\n') {
        kept = i - 1;
        break;
      }
    left_out = 1;
    for (std::size_t i = kept + 1; i < length; ++i)
      if (text[i] == '\n')
        ++left_out;
  }
  char tail[tail_room] = "";
  int tail_length = 0;
  if (left_out != 0)
    tail_length =
        std::snprintf(tail, sizeof tail, "%s... %zu more", kept > 0 ? "\n" : "", left_out);
  const std::size_t total = kept + static_cast<std::size_t>(tail_length);
  auto *detail = static_cast<Detail *>(rt_malloc(sizeof(Detail) + total + 1));
  if (detail == nullptr)
    return nullptr;
  detail->refs = 1;
  detail->length = total;
  std::memcpy(detail->text(), text, kept);
  std::memcpy(detail->text() + kept, tail, static_cast<std::size_t>(tail_length));
  detail->text()[total] = '\0';
  return detail;
}

void release_detail(Detail *detail) noexcept {
  if (detail != nullptr && --detail->refs == 0)
    rt_free(detail);
}

void set_pending_error(const char *message, Detail *detail) noexcept {
  ApiLock lock;
  replace_pending(message, detail);
}

void set_message_with_detail(const char *message, const char *detail) noexcept {
  ApiLock lock;
  replace_pending(message, detail != nullptr ? make_detail(detail, std::strlen(detail)) : nullptr);
}

void set_error_with_detail(int code, const char *detail) noexcept {
  set_message_with_detail(qx__error_string(code), detail);
}

void set_error_with_detailf(int code, const char *format, ...) noexcept {
  ApiLock lock;
  std::va_list args;
  va_start(args, format);
  std::va_list again;
  va_copy(again, args);
  const int length = std::vsnprintf(nullptr, 0, format, args);
  va_end(args);
  Detail *detail = nullptr;
  if (length > 0) {
    auto size = static_cast<std::size_t>(length) + 1;
    if (auto *text = static_cast<char *>(rt_malloc(size))) {
      std::vsnprintf(text, size, format, again);
      detail = make_detail(text, size - 1);
      rt_free(text);
    }
  }
  va_end(again);
  replace_pending(qx__error_string(code), detail);
}

void attach_detail(Detail *detail) noexcept {
  ApiLock lock;
  Detail *&slot = last_detail_slot();
  Detail *old = slot;
  slot = detail;
  release_detail(old);
}

Detail *pending_detail() noexcept {
  ApiLock lock;
  return last_detail_slot();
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
  if (vemi::Detail *&detail = vemi::last_detail_slot(); detail != nullptr) {
    vemi::release_detail(detail);
    detail = nullptr;
  }
  return errormsg;
}

const char *qx_dlerror(void) {
  vemi::ApiLock lock;
  const char *error = vemi::last_error_slot();
  vemi::last_error_slot() = nullptr;
  // The detail stays with the message handed out; with none handed out,
  // there is nothing to explain.
  if (vemi::Detail *&detail = vemi::last_detail_slot(); error == nullptr && detail != nullptr) {
    vemi::release_detail(detail);
    detail = nullptr;
  }
  return error;
}

const char *qx_dlerror_detail(void) {
  vemi::ApiLock lock;
  vemi::Detail *detail = vemi::last_detail_slot();
  return detail != nullptr ? detail->text() : nullptr;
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
