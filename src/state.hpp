// Everything the library remembers between calls, in one place.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "foundation/thread_state.hpp"
#include "vemi.h"

#include <atomic>

#ifdef VEMI_THREAD_SAFE
#include <pthread.h>

#include "foundation/recursive_lock.hpp"
#include "host/mutex.hpp"
#endif

struct symlist_chain; // a registered preloaded table (loaders/preopen_loader.cpp)

namespace vemi {

// Plain counters in the thread-safe build too: the library allocates only
// under the lock of its calls, so the counts never race. (A thread's error
// storage is freed at its end without the lock; a free touches the balance
// only while `holding`, which tests turn on with one thread at work.)
struct AllocSeamState {
  unsigned long count = 0;    // allocations since the last reset
  unsigned long fail_at = 0;  // the allocation that fails; 0 for none
  unsigned long failures = 0; // allocations refused
  bool sticky = false;        // every allocation from fail_at on fails
  unsigned long bytes = 0;    // bytes requested since the last reset
  long held = 0;              // usable bytes allocated less those freed, while `holding`
  bool holding = false;       // account for the blocks allocated and freed
};

class DescriptorMemo;
class ExplainedOpen;

// A descriptor file being opened further up the chain of dependency opens.
struct OpenDescriptor {
  std::uint64_t device; // as host_file_identity tells them
  std::uint64_t inode;
};
inline constexpr int max_descriptor_nesting = 64;

// The open handles by file name and by address (modules/handle_index.cpp).
// The table is replaced by a larger one as handles are opened; a reader that
// loads `table` sees a whole table, the old one or the new, since a table is
// filled before it is published and a replaced one is never written again.
// Replaced tables are kept on `retired` until the list is empty, where they
// are freed: a safe point while every reader holds the library's lock (a
// reader without it would need a grace period there). Without a table (no
// handle open yet, or no memory for a larger one) the list is walked.
struct HandleTable;
struct HandleIndex {
  std::atomic<HandleTable *> table;
  HandleTable *retired; // replaced tables, chained through their `retired_next`
  unsigned count;       // handles in `table`
  qx_dlhandle *head;    // the list head the index last saw
  qx_dlhandle *recent;  // the handle last found or linked by file name, or null
};

// What the path list code knows of the user search path, so that a run of
// adds appends in place (location/path_list.cpp). A capacity of 0 means
// unknown: the next add measures the string once.
struct SearchPathShape {
  std::size_t length;    // strlen(user_search_path)
  std::size_t capacity;  // bytes allocated for it
  bool has_empty_fields; // a ':' at either end or two in a row
};

// Receives the steps of an open, for tracing tools; null when nobody watches.
struct OpenObserver;

// Every member starts as zero bytes, so that the one instance takes no room
// in the library's file (a test holds it to that).
struct State {
  // Errors. The pending error, its detail and the host's messages are per
  // thread (ThreadState); these are the blocks that are alive.
  const char **user_error_messages = nullptr; // element i is code QX_ERROR_MAX + i
  int user_error_count = 0;                   // the next code is QX_ERROR_MAX + this
  ThreadState *thread_states = nullptr;
  void (*free_explanation)(Explanation *) = nullptr; // set by the first explanation
  std::atomic<bool> thread_states_closed{false};     // the library is being unloaded
#ifdef VEMI_THREAD_SAFE
  HostMutex thread_states_mutex{};
  pthread_key_t thread_state_key{}; // frees a thread's block when it ends
  bool thread_state_key_made = false;
#endif

  // Memory.
  void (*alloc_die_hook)() = nullptr; // null stands for the default handler
  AllocSeamState seam{};

  // Loaders.
  qx__slist *registered_loaders = nullptr;
  qx_dlvtable *preopen_loader_record = nullptr;
  qx_dlvtable *dlopen_loader_record = nullptr;
  symlist_chain *preloaded_tables = nullptr;
  const qx_dlsymlist *default_preloaded_table = nullptr;
  unsigned long preload_generation = 0; // counts the resets of the chain

  // Handles. `kept_handles` chains, through their `kept_next`, the handles that
  // are deliberately left loaded although no longer on `open_handles`
  // (resident handles dropped at shutdown, handles forgotten by a new start-up).
  qx_dlhandle *open_handles = nullptr;
  qx_dlhandle *kept_handles = nullptr;
  HandleIndex handle_index{};

  // Location.
  char *user_search_path = nullptr;
  SearchPathShape user_search_path_shape{};
  OpenDescriptor open_descriptors[max_descriptor_nesting]{};
  int descriptor_nesting = 0;
  // The descriptors the open under way has met (modules/descriptor_branch.cpp),
  // or null outside an open of a descriptor.
  DescriptorMemo *descriptor_memo = nullptr;
  unsigned long long record_serial = 0; // the serial of the newest handle record
  // The lists the host gives, read at start-up (location/host_paths.cpp).
  const char *loader_config_path = nullptr; // null: "/etc/ld.so.conf"; the tests point it elsewhere
  char *system_path = nullptr;              // null: the built-in system path
  char *run_path = nullptr;                 // the program's run path, expanded; null: none

  // Lifecycle.
  int init_count = 0;
  bool ever_initialised = false; // a qx_dlinit has run
  bool shutting_down = false;    // the last qx_dlexit is running
  unsigned long shutdowns = 0;   // last qx_dlexit calls so far: an open or a walk
                                 // that sees the count change was shut down under it
  // Loader trials under way (modules/trial.cpp), and the loader records that
  // a shutdown inside one of them removed: freed when the last trial returns.
  int trials_running = 0;
  qx_dlvtable **retired_loaders = nullptr;
  std::size_t retired_loader_count = 0;
  unsigned long long walk_serial = 0; // the mark of the newest handle walk

  // The subscribers to the events of opens, closes and lookups
  // (modules/observer.hpp), in the order they subscribed.
  static constexpr unsigned max_subscribers = 8;
  OpenObserver *subscribers[max_subscribers]{};
  unsigned subscriber_count = 0;
  unsigned wanted_events = 0;  // the events some subscriber has a member for
  unsigned miss_followers = 0; // subscribers told of the candidates a search passes over
  // The explanation of failed opens is kept (modules/explanation.hpp), and
  // the innermost open call it follows, under the lock of the calls.
  bool explaining = false;
  ExplainedOpen *explained_open = nullptr;
  int debug_fd = 0; // where the VEMI_DEBUG log goes, while it is subscribed

  // The module name of the open whose advice asks for an interface, while
  // its trials run: whose metadata pairs the check reads. Null otherwise.
  const char *checked_module_name = nullptr;
  // The file name an open found no open handle of, for the trial it starts
  // next (modules/trial.cpp), which then need not look again.
  const char *name_found_not_open = nullptr;

#ifdef VEMI_THREAD_SAFE
  // The lock of every public call (ApiLock).
  RecursiveLock api_lock{};
#endif
};

extern State state;

#ifdef VEMI_THREAD_SAFE
// The calling thread's block, or null before its first need: the one word of
// thread-local storage the library takes.
extern thread_local constinit ThreadState *current_thread_state;
inline ThreadState *&thread_state_slot() noexcept { return current_thread_state; }
// Held by every public call while it touches library state; recursive, so
// that callbacks may call back into the library on the same thread: the
// library's calls to its own entry points cost a comparison and a count.
class ApiLock {
public:
  ApiLock() noexcept { state.api_lock.lock(); }
  ~ApiLock() { state.api_lock.unlock(); }
  ApiLock(const ApiLock &) = delete;
  ApiLock &operator=(const ApiLock &) = delete;
};
#else
inline ThreadState *&thread_state_slot() noexcept { return state.thread_states; }
class ApiLock {
public:
  ApiLock() noexcept {}
  ~ApiLock() {} // user-provided, so that an unused lock is no warning
  ApiLock(const ApiLock &) = delete;
  ApiLock &operator=(const ApiLock &) = delete;
};
#endif

} // namespace vemi
