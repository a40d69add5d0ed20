// What the lookups through one handle have learned: the names its module
// has, with their addresses, and the names it lacks, with the message their
// miss left. Kept with the handle, bounded, freed when the handle is.
#pragma once

#include <cstddef>
#include <cstdint>

struct qx_dlhandle;

namespace vemi {

struct AnswerTable;

// One remembered answer: `address` when the name was found (it may be null
// for a name whose value is null), otherwise the message of its miss, which
// is a host message to be handed out again as a fresh copy when
// `host_message` is set, and the pointer to set as the last error otherwise.
struct Answer {
  std::uint64_t hash;
  char *text; // owned: the name and its terminator, then a host message and its; null: unused
  std::uint32_t name_length;
  std::uint32_t uses;
  bool found;
  bool host_message;
  void *address;
  const char *message;
};

// The answer remembered for `name` (of `length` bytes, hash `hash`), or null.
Answer *recall(AnswerTable *table, std::uint64_t hash, const char *name,
               std::size_t length) noexcept;

// Remembers an answer for `name` on `handle`. Without the memory for it, or
// when it is larger than a table may hold, the answer is not remembered.
void remember(qx_dlhandle *handle, std::uint64_t hash, const char *name, std::size_t length,
              bool found, void *address, const char *message, bool host_message) noexcept;

// Frees what `handle` remembers.
void forget_answers(qx_dlhandle *handle) noexcept;

// The bounds of one handle's table.
inline constexpr unsigned answer_ways = 4;
inline constexpr unsigned answer_max_sets = 16;          // at most 64 answers
inline constexpr std::size_t answer_text_budget = 16384; // bytes of names and messages
inline constexpr std::size_t answer_message_max = 1023;  // as the host-message copies

} // namespace vemi
