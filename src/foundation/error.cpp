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

using vemi::Detail;
using vemi::thread_state_slot;
using vemi::ThreadState;

// The state of a thread whose block could not be allocated: its pending
// error is "not enough memory", which needs no storage of its own, and has
// no detail.
char no_storage_marker;
ThreadState *const no_storage = reinterpret_cast<ThreadState *>(&no_storage_marker);

const char *no_memory() noexcept { return error_message_table[QX_ERROR_NO_MEMORY]; }

bool storage_closed() noexcept {
  return vemi::state.thread_states_closed.load(std::memory_order_relaxed);
}

// The calling thread's block: null when it has none, `no_storage` when its
// allocation failed. Once the library is being unloaded the blocks are gone.
ThreadState *current() noexcept {
  if (storage_closed()) [[unlikely]]
    return nullptr;
  return thread_state_slot();
}

// The calling thread's block if it has a real one, else null.
ThreadState *current_block() noexcept {
  ThreadState *block = current();
  return block != no_storage ? block : nullptr;
}

void free_block(ThreadState *block) noexcept {
  vemi::release_detail(block->detail);
  if (block->explanation != nullptr && vemi::state.free_explanation != nullptr)
    vemi::state.free_explanation(block->explanation);
  vemi::rt_free(block);
}

#ifdef VEMI_THREAD_SAFE
void unlink_block(ThreadState *block) noexcept {
  if (block->prev != nullptr)
    block->prev->next = block->next;
  else
    vemi::state.thread_states = block->next;
  if (block->next != nullptr)
    block->next->prev = block->prev;
}

// Runs when a thread that has a block ends.
void free_at_thread_end(void *data) noexcept {
  auto *block = static_cast<ThreadState *>(data);
  vemi::state.thread_states_mutex.lock();
  // Unloading the library frees every block itself.
  const bool closed = storage_closed();
  if (!closed)
    unlink_block(block);
  vemi::state.thread_states_mutex.unlock();
  if (closed)
    return;
  if (thread_state_slot() == block)
    thread_state_slot() = nullptr;
  free_block(block);
}
#endif

// Gives the calling thread its block; null when none can be had.
ThreadState *allocate_block() noexcept {
  // The allocation seam counts under the library's lock.
  vemi::ApiLock lock;
  auto *block = static_cast<ThreadState *>(vemi::rt_malloc(sizeof(ThreadState)));
  if (block == nullptr)
    return nullptr;
  // The message slots are left untouched until they are used.
  block->message = nullptr;
  block->detail = nullptr;
  block->explanation = nullptr;
  block->prev = nullptr;
  block->next = nullptr;
  block->host.next = 0;
  block->host.next_taken = false;
#ifdef VEMI_THREAD_SAFE
  vemi::State &s = vemi::state;
  s.thread_states_mutex.lock();
  bool linked = !storage_closed();
  if (linked && !s.thread_state_key_made)
    s.thread_state_key_made = pthread_key_create(&s.thread_state_key, free_at_thread_end) == 0;
  // Without a key the block lives until the library is unloaded.
  if (linked && s.thread_state_key_made)
    linked = pthread_setspecific(s.thread_state_key, block) == 0;
  if (linked) {
    block->next = s.thread_states;
    if (block->next != nullptr)
      block->next->prev = block;
    s.thread_states = block;
  }
  s.thread_states_mutex.unlock();
  if (!linked) {
    vemi::rt_free(block);
    return nullptr;
  }
#else
  if (storage_closed()) {
    vemi::rt_free(block);
    return nullptr;
  }
#endif
  thread_state_slot() = block;
  return block;
}

// The calling thread's block, allocated on its first need; null when none
// can be had.
ThreadState *needed_block() noexcept {
  if (ThreadState *block = current_block()) [[likely]]
    return block;
  return allocate_block();
}

// A pending error, message and detail together, replaces the one before
// (the detail's reference is taken over). A thread without storage keeps
// "not enough memory" and no detail.
void replace_pending(const char *message, Detail *detail) noexcept {
  ThreadState *block = current_block();
  if (block == nullptr && message == nullptr && detail == nullptr) {
    if (thread_state_slot() == no_storage && !storage_closed())
      thread_state_slot() = nullptr;
    return;
  }
  if (block == nullptr && message != no_memory())
    block = allocate_block();
  if (block == nullptr) {
    vemi::release_detail(detail);
    if (!storage_closed())
      thread_state_slot() = no_storage;
    return;
  }
  Detail *old = block->detail;
  block->message = message;
  block->detail = detail;
  vemi::release_detail(old);
}

// Notes that `message` leaves the library's hands: its slot is kept.
void hand_out(ThreadState *block, const char *message) noexcept {
  vemi::HostMessages &host = block->host;
  if (message == host.slots[host.next])
    host.next_taken = true;
}

// Frees every block when the library is unloaded (or the process ends), so
// that threads still running keep nothing of it: the key is deleted first,
// and no thread-exit destructor of the library runs after it is unmapped.
[[gnu::destructor]] void free_thread_states() noexcept {
  vemi::State &s = vemi::state;
#ifdef VEMI_THREAD_SAFE
  s.thread_states_mutex.lock();
  s.thread_states_closed.store(true, std::memory_order_relaxed);
  if (s.thread_state_key_made)
    pthread_key_delete(s.thread_state_key);
  s.thread_state_key_made = false;
  for (ThreadState *block = s.thread_states; block != nullptr;) {
    ThreadState *next = block->next;
    free_block(block);
    block = next;
  }
  s.thread_states = nullptr;
  thread_state_slot() = nullptr;
  s.thread_states_mutex.unlock();
#else
  s.thread_states_closed.store(true, std::memory_order_relaxed);
  if (s.thread_states != no_storage && s.thread_states != nullptr)
    free_block(s.thread_states);
  s.thread_states = nullptr;
#endif
}

} // namespace

namespace vemi {

const char *pending_error() noexcept {
  ThreadState *block = current();
  if (block == nullptr)
    return nullptr;
  return block == no_storage ? no_memory() : block->message;
}

const char *keep_host_message(const char *text) noexcept {
  if (text == nullptr)
    return nullptr;
  ThreadState *block = needed_block();
  if (block == nullptr)
    return no_memory();
  HostMessages &host = block->host;
  if (host.next_taken || block->message == host.slots[host.next]) {
    host.next = (host.next + 1) % HostMessages::slot_count;
    host.next_taken = false;
  }
  char *slot = host.slots[host.next];
  std::size_t n = std::strlen(text);
  if (n <= max_host_message) {
    std::memcpy(slot, text, n + 1);
    return slot;
  }
  // Cut where a character starts, and say so.
  static constexpr char cut_mark[] = "...";
  n = max_host_message - (sizeof cut_mark - 1);
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80)
    --n;
  // NOLINTNEXTLINE(bugprone-not-null-terminated-result): the cut mark ends the text
  std::memcpy(slot, text, n);
  std::memcpy(slot + n, cut_mark, sizeof cut_mark);
  return slot;
}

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
  ThreadState *block = current_block();
  if (block == nullptr) {
    // Nothing is pending that it could explain.
    release_detail(detail);
    return;
  }
  Detail *old = block->detail;
  block->detail = detail;
  release_detail(old);
}

Detail *pending_detail() noexcept {
  ThreadState *block = current_block();
  return block != nullptr ? block->detail : nullptr;
}

void restore_pending_error(const char *message, Detail *retained) noexcept {
  ThreadState *block = current_block();
  if (block != nullptr && block->detail == retained) {
    block->message = message;
    release_detail(retained);
    return;
  }
  replace_pending(message, retained);
}

Explanation **explanation_slot(bool allocate) noexcept {
  ThreadState *block = allocate ? needed_block() : current_block();
  return block != nullptr ? &block->explanation : nullptr;
}

SavedError::SavedError() noexcept {
  ThreadState *block = current();
  if (block == nullptr || block == no_storage) {
    message_ = block == nullptr ? nullptr : no_memory();
    detail_ = nullptr;
    return;
  }
  hand_out(block, block->message);
  message_ = block->message;
  detail_ = retain_detail(block->detail);
}

void SavedError::restore() const noexcept {
  ThreadState *block = current_block();
  if (block != nullptr && block->detail == detail_) {
    block->message = message_;
    return;
  }
  replace_pending(message_, retain_detail(detail_));
}

} // namespace vemi

using vemi::state;

extern "C" {

// The calls on the pending error touch only the calling thread's own state
// and take no lock.

const char *qx__error_string(int errorcode) {
  VEMI_ASSERT(errorcode >= 0);
  VEMI_ASSERT(errorcode < QX_ERROR_MAX);
  return error_message_table[errorcode];
}

const char *qx__get_last_error(void) {
  ThreadState *block = current();
  if (block == nullptr)
    return nullptr;
  if (block == no_storage)
    return no_memory();
  hand_out(block, block->message);
  return block->message;
}

const char *qx__set_last_error(const char *errormsg) {
  replace_pending(errormsg, nullptr);
  return vemi::pending_error();
}

const char *qx_dlerror(void) {
  ThreadState *block = current();
  if (block == nullptr)
    return nullptr;
  if (block == no_storage) {
    thread_state_slot() = nullptr;
    return no_memory();
  }
  const char *error = block->message;
  block->message = nullptr;
  hand_out(block, error);
  // The detail stays with the message handed out; with none handed out,
  // there is nothing to explain.
  if (error == nullptr && block->detail != nullptr) {
    vemi::release_detail(block->detail);
    block->detail = nullptr;
  }
  return error;
}

const char *qx_dlerror_detail(void) {
  Detail *detail = vemi::pending_detail();
  return detail != nullptr ? detail->text() : nullptr;
}

int qx_dladderror(const char *diagnostic) {
  vemi::ApiLock lock;
  VEMI_ASSERT(diagnostic);
  const int index = state.user_error_count;
  void *grown = qx__realloc(static_cast<void *>(state.user_error_messages),
                            (static_cast<std::size_t>(index) + 1) * sizeof(const char *));
  if (grown == nullptr)
    return -1;
  state.user_error_messages = static_cast<const char **>(grown);
  state.user_error_messages[index] = diagnostic;
  return QX_ERROR_MAX + state.user_error_count++;
}

int qx_dlseterror(int errorcode) {
  vemi::ApiLock lock;
  if (errorcode < 0 || errorcode >= QX_ERROR_MAX + state.user_error_count) {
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
