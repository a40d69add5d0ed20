// The exported singly-linked list.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <random>
#include <string>
#include <vector>

#include "vemi.h"

namespace {

// Links the nodes in array order, carrying the given items, and returns the head.
template <std::size_t N> qx__slist *chain(qx__slist (&nodes)[N], const void *const (&items)[N]) {
  // The nodes belong to the caller's array and the list merely links them, so the array must
  // outlive it. An array has at least one element, so &nodes[0] exists; with N = 3, nodes[2].next
  // becomes null and ends the list.
  for (std::size_t i = 0; i < N; ++i) {
    nodes[i].userdata = items[i];
    nodes[i].next = i + 1 < N ? &nodes[i + 1] : nullptr;
  }
  return &nodes[0];
}

// Collects addresses rather than items, so one vector comparison checks which nodes are linked, in
// what order and how many. The walk ends at a null link, so a list that had become circular would
// hang here.
std::vector<const qx__slist *> nodes_of(const qx__slist *list) {
  std::vector<const qx__slist *> out;
  for (; list != nullptr; list = list->next)
    out.push_back(list);
  return out;
}

// Matches the node whose item is `matchdata` and returns the node.
void *node_carrying(qx__slist *item, void *matchdata) {
  // The list functions hand a callback's non-null result back to their caller, so returning the
  // node itself lets a test check which node matched.
  return item->userdata == matchdata ? item : nullptr;
}

// Matches the node whose item is `matchdata` and returns the item.
void *item_if(qx__slist *item, void *matchdata) {
  // The cast is needed because userdata points to const while a callback returns plain void *. A
  // matching null item would come back as null and look like no match.
  return item->userdata == matchdata ? const_cast<void *>(item->userdata) : nullptr;
}

// Shared by the tests that use never_matches; each of them sets it to 0 before counting.
int calls = 0;
void *never_matches(qx__slist *, void *) {
  ++calls;
  return nullptr;
}

// Just the addresses of these serve as items; their values are not read.
int a, b, c;
const void *const abc[3] = {&a, &b, &c};

TEST(SlistRemove, FirstNodeUpdatesTheHeadVariable) {
  qx__slist n[3];
  qx__slist *head = chain(n, abc);
  // The head is passed by address because removing the first node has to move the caller's
  // variable from n[0] to n[1].
  EXPECT_EQ(qx__slist_remove(&head, node_carrying, &a), &n[0]);
  EXPECT_EQ(head, &n[1]);
  EXPECT_EQ(n[0].next, &n[1]); // the removed node still points at its old successor
  EXPECT_EQ(nodes_of(head), (std::vector<const qx__slist *>{&n[1], &n[2]}));
}

TEST(SlistRemove, LaterNodeRelinksItsPredecessor) {
  qx__slist n[3];
  qx__slist *head = chain(n, abc);
  EXPECT_EQ(qx__slist_remove(&head, node_carrying, &b), &n[1]);
  EXPECT_EQ(head, &n[0]);
  EXPECT_EQ(n[1].next, &n[2]);
  EXPECT_EQ(nodes_of(head), (std::vector<const qx__slist *>{&n[0], &n[2]}));

  // The list is now n[0] -> n[2], so this match is the last node and n[0] has to become the new
  // end.
  EXPECT_EQ(qx__slist_remove(&head, node_carrying, &c), &n[2]);
  EXPECT_EQ(nodes_of(head), (std::vector<const qx__slist *>{&n[0]}));

  // The last node goes too, leaving the empty list.
  EXPECT_EQ(qx__slist_remove(&head, node_carrying, &a), &n[0]);
  EXPECT_EQ(head, nullptr);
}

TEST(SlistRemove, NoMatchLeavesTheListAndVisitsEveryNode) {
  qx__slist n[3];
  qx__slist *head = chain(n, abc);
  calls = 0;
  EXPECT_EQ(qx__slist_remove(&head, never_matches, nullptr), nullptr);
  // One call for each of the three nodes shows that a null result lets the walk go on, rather than
  // ending it after the first node.
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(nodes_of(head), (std::vector<const qx__slist *>{&n[0], &n[1], &n[2]}));
}

TEST(SlistRemove, NothingToRemoveFromCallsNoCallback) {
  calls = 0;
  qx__slist *empty = nullptr;
  // Both forms of "no list" are covered: no head variable at all, and a head variable that holds
  // null.
  EXPECT_EQ(qx__slist_remove(nullptr, never_matches, nullptr), nullptr);
  EXPECT_EQ(qx__slist_remove(&empty, never_matches, nullptr), nullptr);
  EXPECT_EQ(calls, 0);
}

TEST(SlistRemove, RemoveAndFindReturnTheCallbacksResultNotTheNode) {
  qx__slist n[3];
  qx__slist *head = chain(n, abc);
  // The expected value is the item &c, not the node &n[2], which tells the two kinds of result
  // apart. The check after it shows that finding leaves the links alone.
  EXPECT_EQ(qx__slist_find(head, item_if, &c), &c);
  EXPECT_EQ(nodes_of(head), (std::vector<const qx__slist *>{&n[0], &n[1], &n[2]}));

  EXPECT_EQ(qx__slist_remove(&head, item_if, &a), &a);
  EXPECT_EQ(qx__slist_remove(&head, item_if, &c), &c);
  EXPECT_EQ(nodes_of(head), (std::vector<const qx__slist *>{&n[1]}));
}

TEST(SlistFind, ReturnsTheFirstMatchFromTheFront) {
  qx__slist n[3];
  // The item b occurs twice so that the direction shows: a search from the front gives n[1], one
  // from the back would give n[2].
  const void *const items[3] = {&a, &b, &b};
  qx__slist *head = chain(n, items);
  EXPECT_EQ(qx__slist_find(head, node_carrying, &b), &n[1]);
  EXPECT_EQ(qx__slist_find(head, node_carrying, &c), nullptr);
  EXPECT_EQ(qx__slist_find(nullptr, node_carrying, &a), nullptr);
}

// Records the items it sees and stops at `stop`.
struct Visit {
  std::vector<const void *> seen;
  // Left null, it equals none of the items in abc, so the walk runs to the end.
  const void *stop = nullptr;
};
void *record(qx__slist *item, void *data) {
  auto *visit = static_cast<Visit *>(data);
  // Recorded before the comparison, so the item that stops the walk is in the log too: stopping at
  // b leaves a and b.
  visit->seen.push_back(item->userdata);
  return item->userdata == visit->stop ? item : nullptr;
}

TEST(SlistForeach, VisitsInOrderAndStopsAtTheFirstNonNullResult) {
  qx__slist n[3];
  qx__slist *head = chain(n, abc);
  Visit all;
  EXPECT_EQ(qx__slist_foreach(head, record, &all), nullptr);
  EXPECT_EQ(all.seen, (std::vector<const void *>{&a, &b, &c}));

  Visit until_b;
  until_b.stop = &b;
  EXPECT_EQ(qx__slist_foreach(head, record, &until_b), &n[1]);
  EXPECT_EQ(until_b.seen, (std::vector<const void *>{&a, &b}));
}

// Builds a list of `n` boxed nodes carrying &items[0] .. &items[n-1].
qx__slist *boxed_list(int *items, int n) {
  qx__slist *head = nullptr;
  // Runs backwards because each node is put in front of the list so far: items[n-1] goes in first
  // and items[0] ends up as the head. With n = 0 the result is null.
  for (int i = n - 1; i >= 0; --i) {
    qx__slist *node = qx__slist_box(&items[i]);
    if (node == nullptr)
      return head;
    // If boxing fails part way, the list returned above lacks its front items; callers notice by
    // asserting the length before they go on.
    head = qx__slist_cons(node, head);
  }
  return head;
}

// Items in the order their nodes were unboxed. Tests share it, so they clear it before each run
// they check.
std::vector<const void *> freed;
void *unbox_and_go_on(qx__slist *item, void *) {
  // Unboxing frees the node, so the walk must have read item->next before it called this function;
  // reading it afterwards would touch freed memory.
  freed.push_back(qx__slist_unbox(item));
  return nullptr;
}
void unbox_one(void *item) { freed.push_back(qx__slist_unbox(static_cast<qx__slist *>(item))); }

TEST(SlistForeach, ToleratesACallbackThatFreesItsNode) {
  int items[4] = {};
  qx__slist *head = boxed_list(items, 4);
  ASSERT_EQ(qx__slist_length(head), 4u);
  freed.clear();
  EXPECT_EQ(qx__slist_foreach(head, unbox_and_go_on, nullptr), nullptr);
  EXPECT_EQ(freed, (std::vector<const void *>{&items[0], &items[1], &items[2], &items[3]}));
}

TEST(SlistDelete, CallsOncePerNodeInOrderAndReturnsNull) {
  int items[4] = {};
  qx__slist *head = boxed_list(items, 4);
  ASSERT_EQ(qx__slist_length(head), 4u);
  freed.clear();
  EXPECT_EQ(qx__slist_delete(head, unbox_one), nullptr);
  EXPECT_EQ(freed, (std::vector<const void *>{&items[0], &items[1], &items[2], &items[3]}));

  // Without this the four entries of the first run would still be there and the emptiness check
  // would fail.
  freed.clear();
  EXPECT_EQ(qx__slist_delete(nullptr, unbox_one), nullptr);
  EXPECT_TRUE(freed.empty());
}

// Sort items: a key and a tag that tells equal keys apart.
struct Keyed {
  int key;
  // 0 means the key needs no letter; 1 shows as "a" and 2 as "b".
  int tag;
};

struct CompareLog {
  int calls = 0;
};
int by_key(const qx__slist *x, const qx__slist *y, void *data) {
  ++static_cast<CompareLog *>(data)->calls;
  // The sign of the difference gives the order. Subtraction cannot overflow here because the keys
  // are small and not negative: the largest possible is 334, for n = 1000.
  return static_cast<const Keyed *>(x->userdata)->key -
         static_cast<const Keyed *>(y->userdata)->key;
}

std::vector<std::string> labels(const qx__slist *list) {
  std::vector<std::string> out;
  for (; list != nullptr; list = list->next) {
    const auto *k = static_cast<const Keyed *>(list->userdata);
    // Key 3 with tag 2 gives "3" followed by 'a' + 2 - 1, thus "3b"; key 1 with tag 0 gives "1".
    out.push_back(std::to_string(k->key) +
                  (k->tag != 0 ? std::string(1, char('a' + k->tag - 1)) : ""));
  }
  return out;
}

TEST(SlistSort, EqualItemsKeepTheirOrder) {
  const Keyed three_a{3, 1}, one{1, 0}, three_b{3, 2}, two{2, 0};
  qx__slist n[4];
  const void *const items[4] = {&three_a, &one, &three_b, &two};
  CompareLog log;
  qx__slist *sorted = qx__slist_sort(chain(n, items), by_key, &log);
  EXPECT_EQ(labels(sorted), (std::vector<std::string>{"1", "2", "3a", "3b"}));
  // Shows that the data pointer reached the comparator, since the count is kept in the object
  // behind it.
  EXPECT_GT(log.calls, 0);
}

TEST(SlistSort, FewerThanTwoNodesNeverCallTheComparator) {
  CompareLog log;
  EXPECT_EQ(qx__slist_sort(nullptr, by_key, &log), nullptr);
  const Keyed only{7, 0};
  qx__slist node{nullptr, &only};
  EXPECT_EQ(qx__slist_sort(&node, by_key, &log), &node);
  EXPECT_EQ(node.next, nullptr);
  EXPECT_EQ(log.calls, 0);
}

TEST(SlistSort, MatchesStableSortAndOnlyRelinks) {
  // A fixed seed, so that a failing size can be run again with the same keys.
  std::mt19937 random(20261220);
  // The sizes include powers of two, odd lengths and 33, one above a power of two, where halves
  // split unevenly.
  for (int n : {2, 3, 4, 5, 7, 16, 33, 1000}) {
    SCOPED_TRACE(n);
    std::uniform_int_distribution<int> key(0, n / 3 + 1); // plenty of equal keys
    // Both vectors get their full size at once; growing them later could move the elements that
    // the links and userdata point to.
    std::vector<Keyed> items(n);
    std::vector<qx__slist> nodes(n);
    for (int i = 0; i < n; ++i) {
      items[i] = {key(random), i};
      nodes[i].userdata = &items[i];
      nodes[i].next = i + 1 < n ? &nodes[i + 1] : nullptr;
    }
    std::vector<const qx__slist *> expected;
    for (const qx__slist &node : nodes)
      expected.push_back(&node);
    // The reference order: the comparison looks at keys alone, so equal keys stay in array order,
    // which is also the order of the links.
    std::stable_sort(expected.begin(), expected.end(), [](const qx__slist *x, const qx__slist *y) {
      return static_cast<const Keyed *>(x->userdata)->key <
             static_cast<const Keyed *>(y->userdata)->key;
    });

    CompareLog log;
    qx__slist *sorted = qx__slist_sort(&nodes[0], by_key, &log);
    // The very same nodes, in stable order: nothing copied, nothing lost.
    EXPECT_EQ(nodes_of(sorted), expected);
    // The bound of a merge sort: n = 5 allows 5 * 3 = 15 comparisons, n = 1000 allows 1000 * 10.
    EXPECT_LE(log.calls, n * static_cast<int>(std::ceil(std::log2(n))));
  }
}

TEST(SlistNth, CountsFromOneAndStopsAtTheEnd) {
  qx__slist n[3];
  qx__slist *head = chain(n, abc);
  // Position 0 is treated like position 1, so both give the head.
  EXPECT_EQ(qx__slist_nth(head, 0), &n[0]);
  EXPECT_EQ(qx__slist_nth(head, 1), &n[0]);
  EXPECT_EQ(qx__slist_nth(head, 2), &n[1]);
  EXPECT_EQ(qx__slist_nth(head, 3), &n[2]);
  EXPECT_EQ(qx__slist_nth(head, 4), nullptr);
  // The largest size_t: the end of the list has to stop the walk, not the count.
  EXPECT_EQ(qx__slist_nth(head, static_cast<size_t>(-1)), nullptr);
  EXPECT_EQ(qx__slist_nth(nullptr, 0), nullptr);
  EXPECT_EQ(qx__slist_nth(nullptr, 1), nullptr);
}

TEST(SlistJoin, ConcatAndConsWithTheEmptyList) {
  qx__slist n[3];
  qx__slist *head = chain(n, abc);
  EXPECT_EQ(qx__slist_concat(nullptr, head), head);
  EXPECT_EQ(qx__slist_concat(head, nullptr), head);
  EXPECT_EQ(nodes_of(head), (std::vector<const qx__slist *>{&n[0], &n[1], &n[2]}));
  EXPECT_EQ(qx__slist_concat(nullptr, nullptr), nullptr);
  // Consing a null node adds nothing and gives the list back unchanged.
  EXPECT_EQ(qx__slist_cons(nullptr, head), head);
  EXPECT_EQ(qx__slist_cons(nullptr, nullptr), nullptr);
}

TEST(SlistJoin, ConcatAppendsBehindTheLastNodeAndConsPutsInFront) {
  qx__slist n[3];
  qx__slist *head = chain(n, abc);
  qx__slist more[2];
  const void *const items[2] = {&c, &b};
  qx__slist *tail = chain(more, items);
  EXPECT_EQ(qx__slist_concat(head, tail), head);
  EXPECT_EQ(nodes_of(head),
            (std::vector<const qx__slist *>{&n[0], &n[1], &n[2], &more[0], &more[1]}));

  qx__slist front{nullptr, &a};
  EXPECT_EQ(qx__slist_cons(&front, head), &front);
  EXPECT_EQ(front.next, head);
  // The concatenation changed the links of head itself, so the count is 1 + 3 + 2.
  EXPECT_EQ(qx__slist_length(&front), 6u);

  qx__slist lone{nullptr, &a};
  EXPECT_EQ(qx__slist_cons(&lone, nullptr), &lone);
  EXPECT_EQ(lone.next, nullptr);
}

TEST(SlistShape, TailLengthAndReverse) {
  EXPECT_EQ(qx__slist_tail(nullptr), nullptr);
  EXPECT_EQ(qx__slist_length(nullptr), 0u);
  EXPECT_EQ(qx__slist_reverse(nullptr), nullptr);

  qx__slist n[3];
  qx__slist *head = chain(n, abc);
  // The tail is the rest of the list after its head, thus the second node and not the last.
  EXPECT_EQ(qx__slist_tail(head), &n[1]);
  EXPECT_EQ(qx__slist_length(head), 3u);
  qx__slist *reversed = qx__slist_reverse(head);
  EXPECT_EQ(nodes_of(reversed), (std::vector<const qx__slist *>{&n[2], &n[1], &n[0]}));
  // The old head is now the last node. If its link still led to n[1], the list would go round for
  // ever.
  EXPECT_EQ(n[0].next, nullptr);

  qx__slist one{nullptr, &a};
  EXPECT_EQ(qx__slist_reverse(&one), &one);
  EXPECT_EQ(one.next, nullptr);
}

TEST(SlistBox, BoxCarriesTheItemAndUnboxGivesItBack) {
  qx__slist *node = qx__slist_box(&a);
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(node->next, nullptr);
  EXPECT_EQ(node->userdata, &a);
  EXPECT_EQ(qx__slist_unbox(node), &a); // and frees it: the leak checker would say otherwise

  EXPECT_EQ(qx__slist_unbox(nullptr), nullptr);

  // A null item is still boxed in a node of its own, so a null result from unboxing does not tell
  // an empty box from no box.
  qx__slist *empty = qx__slist_box(nullptr);
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(qx__slist_unbox(empty), nullptr);
}

} // namespace
