// The singly-linked list under the loader registry, exported for programs too.
// The operations touch only the caller's nodes, so only the two that allocate
// or free take the API lock; the others may run callbacks without holding it.
#include "foundation/alloc_seam.hpp"
#include "foundation/assert.hpp"
#include "state.hpp"
#include "vemi.h"

namespace {

// Both lists must already be sorted. Nodes are relinked, not copied; the stack node `merged`
// spares a special case for the first one.
qx__slist *merge(qx__slist *left, qx__slist *right, qx__slist_compare *compare, void *userdata) {
  qx__slist merged{nullptr, nullptr};
  qx__slist *last = &merged;
  while (left != nullptr && right != nullptr) {
    // Ties take the node of the first half, so the sort is stable.
    if (compare(left, right, userdata) > 0) {
      last->next = right;
      right = right->next;
    } else {
      last->next = left;
      left = left->next;
    }
    last = last->next;
  }
  // At most one list still has nodes, already in order, so it is attached whole.
  last->next = left != nullptr ? left : right;
  return merged.next;
}

} // namespace

extern "C" {

qx__slist *qx__slist_delete(qx__slist *head, void (*delete_fct)(void *item)) {
  VEMI_ASSERT(delete_fct);
  while (head != nullptr) {
    // Read before the call, since delete_fct may free the node.
    qx__slist *next = head->next;
    delete_fct(head);
    head = next;
  }
  return nullptr;
}

// Unlinks the first node for which `find` returns non-null and returns that result, not the node
// itself. `find` must not free the node: its next pointer is read afterwards.
void *qx__slist_remove(qx__slist **phead, qx__slist_callback *find, void *matchdata) {
  VEMI_ASSERT(find);
  if (phead == nullptr || *phead == nullptr)
    return nullptr;
  qx__slist *head = *phead;
  if (void *result = find(head, matchdata)) {
    *phead = head->next;
    return result;
  }
  for (qx__slist *cursor = head; cursor->next != nullptr; cursor = cursor->next) {
    qx__slist *candidate = cursor->next;
    if (void *result = find(candidate, matchdata)) {
      cursor->next = candidate->next;
      return result;
    }
  }
  return nullptr;
}

void *qx__slist_find(qx__slist *slist, qx__slist_callback *find, void *matchdata) {
  VEMI_ASSERT(find);
  for (; slist != nullptr; slist = slist->next)
    if (void *result = find(slist, matchdata))
      return result;
  return nullptr;
}

// Walks all of `head` to reach its last node, so the cost grows with the first list only. The
// nodes of `tail` are linked in, not copied.
qx__slist *qx__slist_concat(qx__slist *head, qx__slist *tail) {
  if (head == nullptr)
    return tail;
  qx__slist *last = head;
  while (last->next != nullptr)
    last = last->next;
  last->next = tail;
  return head;
}

qx__slist *qx__slist_cons(qx__slist *item, qx__slist *slist) {
  if (item == nullptr)
    return slist;
  // A node that still has a successor would lose it here.
  VEMI_ASSERT(!item->next);
  item->next = slist;
  return item;
}

qx__slist *qx__slist_tail(qx__slist *slist) { return slist != nullptr ? slist->next : nullptr; }

// Counts from 1, and 0 also gives the head. In a list of three, n = 3 takes two steps to the last
// node and n = 4 gives null.
qx__slist *qx__slist_nth(qx__slist *slist, size_t n) {
  for (; n > 1 && slist != nullptr; --n)
    slist = slist->next;
  return slist;
}

size_t qx__slist_length(qx__slist *slist) {
  size_t n = 0;
  for (; slist != nullptr; slist = slist->next)
    ++n;
  return n;
}

qx__slist *qx__slist_reverse(qx__slist *slist) {
  qx__slist *result = nullptr;
  while (slist != nullptr) {
    qx__slist *next = slist->next;
    slist->next = result;
    result = slist;
    slist = next;
  }
  return result;
}

void *qx__slist_foreach(qx__slist *slist, qx__slist_callback *foreach, void *userdata) {
  VEMI_ASSERT(foreach);
  while (slist != nullptr) {
    // Taken first, so the callback may free or relink the node it is given.
    qx__slist *next = slist->next;
    if (void *result = foreach (slist, userdata))
      return result;
    slist = next;
  }
  return nullptr;
}

qx__slist *qx__slist_sort(qx__slist *slist, qx__slist_compare *compare, void *userdata) {
  if (slist == nullptr || slist->next == nullptr)
    return slist;
  // The first half keeps floor(n/2) nodes.
  qx__slist *slow = slist;
  // Starting two nodes ahead stops `slow` at the end of the first half. With a b c d e, slow goes
  // from a to b while fast goes from c to e, leaving a b and c d e.
  qx__slist *fast = slist->next->next;
  while (fast != nullptr && fast->next != nullptr) {
    slow = slow->next;
    fast = fast->next->next;
  }
  qx__slist *right = slow->next;
  // Ends the first half; without this cut the recursion on `slist` would still see the whole list.
  slow->next = nullptr;
  right = qx__slist_sort(right, compare, userdata);
  qx__slist *left = qx__slist_sort(slist, compare, userdata);
  return merge(left, right, compare, userdata);
}

// Stores the pointer only, not what it points to. A failed allocation gives null without running
// the out-of-memory hook.
qx__slist *qx__slist_box(const void *userdata) {
  vemi::ApiLock lock;
  auto *item = static_cast<qx__slist *>(vemi::rt_malloc(sizeof(qx__slist)));
  if (item != nullptr) {
    item->next = nullptr;
    item->userdata = userdata;
  }
  return item;
}

void *qx__slist_unbox(qx__slist *item) {
  vemi::ApiLock lock;
  if (item == nullptr)
    return nullptr;
  // Read before the node is freed; the caller gets back the boxed pointer without its const.
  void *userdata = const_cast<void *>(item->userdata);
  vemi::rt_free(item);
  return userdata;
}

} // extern "C"
