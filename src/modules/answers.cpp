// The answer memory of a handle: a small set-associative table. A name's hash
// picks a set of `answer_ways` answers; a new answer takes a free place in
// its set, the table doubles its sets while it is below its bound, and at the
// bound the least used answer of the set gives way (the others' counts are
// halved, so that names no longer asked for age out). The names and messages
// together stay within `answer_text_budget` bytes: the least used answers of
// the whole table give way for a new one.
#include "modules/answers.hpp"

#include <cstring>

#include "foundation/alloc_seam.hpp"
#include "modules/handle_record.hpp"

namespace vemi {

struct AnswerTable {
  unsigned sets; // a power of two
  std::size_t text_bytes;
  Answer *answers; // sets * answer_ways, in the same block as the table
};

namespace {

AnswerTable *new_table(unsigned sets) noexcept {
  const std::size_t count = static_cast<std::size_t>(sets) * answer_ways;
  void *block = rt_calloc(1, sizeof(AnswerTable) + count * sizeof(Answer));
  if (block == nullptr)
    return nullptr;
  auto *table = static_cast<AnswerTable *>(block);
  table->sets = sets;
  table->answers = reinterpret_cast<Answer *>(table + 1);
  return table;
}

Answer *set_of(AnswerTable *table, std::uint64_t hash) noexcept {
  return table->answers + (static_cast<std::size_t>(hash >> 40) & (table->sets - 1)) * answer_ways;
}

std::size_t text_size(const Answer &a) noexcept {
  std::size_t n = a.name_length + 1;
  if (a.host_message && a.message != nullptr)
    n += std::strlen(a.message) + 1;
  return n;
}

void drop(AnswerTable *table, Answer &a) noexcept {
  table->text_bytes -= text_size(a);
  rt_free(a.text);
  a = Answer{};
}

// A table with twice the sets, the answers moved into it; null without memory.
AnswerTable *grown(AnswerTable *table) noexcept {
  AnswerTable *bigger = new_table(table->sets * 2);
  if (bigger == nullptr)
    return nullptr;
  bigger->text_bytes = table->text_bytes;
  const std::size_t count = static_cast<std::size_t>(table->sets) * answer_ways;
  for (std::size_t i = 0; i < count; ++i) {
    const Answer &a = table->answers[i];
    if (a.text == nullptr)
      continue;
    // Twice the sets split each set in two: every answer finds a place.
    Answer *set = set_of(bigger, a.hash);
    for (unsigned w = 0; w < answer_ways; ++w)
      if (set[w].text == nullptr) {
        set[w] = a;
        break;
      }
  }
  rt_free(table);
  return bigger;
}

// The place for a new answer in its set: a free one, one made by growing the
// table, or the least used one, given up.
Answer *place_for(AnswerTable *&table, std::uint64_t hash) noexcept {
  for (;;) {
    Answer *set = set_of(table, hash);
    for (unsigned w = 0; w < answer_ways; ++w)
      if (set[w].text == nullptr)
        return &set[w];
    if (table->sets >= answer_max_sets)
      break;
    AnswerTable *bigger = grown(table);
    if (bigger == nullptr)
      break;
    table = bigger;
  }
  Answer *set = set_of(table, hash);
  Answer *least = &set[0];
  for (unsigned w = 1; w < answer_ways; ++w)
    if (set[w].uses < least->uses)
      least = &set[w];
  for (unsigned w = 0; w < answer_ways; ++w)
    set[w].uses /= 2;
  drop(table, *least);
  return least;
}

// Gives up the least used answers of the table until `bytes` more fit.
void make_room(AnswerTable *table, std::size_t bytes) noexcept {
  const std::size_t count = static_cast<std::size_t>(table->sets) * answer_ways;
  while (table->text_bytes + bytes > answer_text_budget) {
    Answer *least = nullptr;
    for (std::size_t i = 0; i < count; ++i) {
      Answer &a = table->answers[i];
      if (a.text != nullptr && (least == nullptr || a.uses < least->uses))
        least = &a;
    }
    if (least == nullptr)
      return;
    drop(table, *least);
  }
}

} // namespace

Answer *recall(AnswerTable *table, std::uint64_t hash, const char *name,
               std::size_t length) noexcept {
  Answer *set = set_of(table, hash);
  for (unsigned w = 0; w < answer_ways; ++w) {
    Answer &a = set[w];
    if (a.hash == hash && a.text != nullptr && a.name_length == length &&
        std::memcmp(a.text, name, length) == 0) {
      if (a.uses < 0xffffffffU)
        ++a.uses;
      return &a;
    }
  }
  return nullptr;
}

void remember(qx_dlhandle *handle, std::uint64_t hash, const char *name, std::size_t length,
              bool found, void *address, const char *message, bool host_message) noexcept {
  const std::size_t message_length = host_message && message != nullptr ? std::strlen(message) : 0;
  const std::size_t bytes =
      length + 1 + (host_message && message != nullptr ? message_length + 1 : 0);
  if (bytes > answer_text_budget || message_length > answer_message_max)
    return;
  if (handle->answers == nullptr) {
    handle->answers = new_table(1);
    if (handle->answers == nullptr)
      return;
  }
  make_room(handle->answers, bytes);
  auto *text = static_cast<char *>(rt_malloc(bytes));
  if (text == nullptr)
    return;
  Answer *a = place_for(handle->answers, hash);
  std::memcpy(text, name, length);
  text[length] = '\0';
  a->hash = hash;
  a->text = text;
  a->name_length = static_cast<std::uint32_t>(length);
  a->uses = 1;
  a->found = found;
  a->address = address;
  a->host_message = host_message && message != nullptr;
  a->message = message;
  if (a->host_message) {
    char *copy = text + length + 1;
    std::memcpy(copy, message, message_length + 1);
    a->message = copy;
  }
  handle->answers->text_bytes += bytes;
}

void forget_answers(qx_dlhandle *handle) noexcept {
  AnswerTable *table = handle->answers;
  if (table == nullptr)
    return;
  const std::size_t count = static_cast<std::size_t>(table->sets) * answer_ways;
  for (std::size_t i = 0; i < count; ++i)
    rt_free(table->answers[i].text);
  rt_free(table);
  handle->answers = nullptr;
}

} // namespace vemi
