// What the library keeps for one thread: its pending error and the copies of
// the host's messages it has met. A block is allocated on the thread's first
// need (foundation/error.cpp) and freed when the thread ends; a thread that
// never meets an error has none.
#pragma once

namespace vemi {

struct Detail;      // the explanation of a message (foundation/error.hpp)
struct Explanation; // of the open in progress (modules/explanation.cpp)

// Copies of the host's messages (see keep_host_message). A copy goes to the
// slot `next`; the slot is taken for good, and the next copy goes to the slot
// after it, only once its text has left the library's hands: handed out by
// qx_dlerror or qx__get_last_error, saved by save_error, or still pending
// when the next host message comes. A host failure that the library throws
// away (the module-local attempt of a lookup, a loader's answer that another
// one replaces) therefore uses no slot of its own.
struct HostMessages {
  static constexpr unsigned slot_count = 256;
  static constexpr unsigned slot_size = 1024; // the longest text, with its terminator
  unsigned next;
  bool next_taken; // the copy in slot `next` has left the library's hands
  char slots[slot_count][slot_size];
};

struct ThreadState {
  const char *message; // the pending error, or null
  // Explains `message` (or, once qx_dlerror has handed it out, the message
  // it returned); one reference, or null.
  Detail *detail;
  // Allocated by the thread's first open, freed with the block.
  Explanation *explanation;

  // Every live block, so that the blocks of threads still running when the
  // library is unloaded are freed with it.
  ThreadState *prev;
  ThreadState *next;

  HostMessages host;
};

} // namespace vemi
