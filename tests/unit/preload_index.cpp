// Large preloaded tables are searched through an index built when the table is
// registered. Every answer must be the one a walk of the table gives: the first
// entry of the name from the search start on, module entries included.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "loaders/preopen_loader.hpp"
#include "state.hpp"
#include "vemi.h"
#include "vemi_test.hpp"

using vemi_test::take_error;

namespace {

int targets[1024];

const qx_dlvtable *preopen() { return qx_dlloader_find("qx_preopen"); }

void *find(const qx_dlsymlist *table, const char *name) {
  const qx_dlvtable *loader = preopen();
  return loader->find_sym(loader->loader_data, const_cast<qx_dlsymlist *>(table), name);
}

// What a walk of the table from `start` answers: the address, and whether a
// name matched at all.
std::pair<void *, bool> walk(const qx_dlsymlist *table, std::size_t start, const char *name) {
  for (const qx_dlsymlist *entry = table + start; entry->name != nullptr; ++entry)
    if (std::strcmp(entry->name, name) == 0)
      return {entry->address, true};
  return {nullptr, false};
}

// A table with an init entry (or not), two modules, names repeated with
// different addresses, a module entry named like a symbol, and a symbol
// placed before the search start.
struct BigTable {
  std::vector<std::string> names;
  std::vector<qx_dlsymlist> entries;

  explicit BigTable(bool with_init) {
    names.reserve(600);
    auto name = [this](std::string text) {
      names.push_back(std::move(text));
      return names.back().c_str();
    };
    entries.push_back({"big", nullptr});
    if (with_init)
      entries.push_back({"@INIT@", reinterpret_cast<void *>(&count_init)});
    entries.push_back({name("before_start"), &targets[0]}); // in front of the start
    entries.push_back({"one.a", nullptr});
    for (int i = 0; i < 200; ++i)
      entries.push_back({name("one_QXX_s" + std::to_string(i)), &targets[i]});
    entries.push_back({"dup", &targets[300]});
    entries.push_back({"two.a", nullptr});
    for (int i = 0; i < 200; ++i) // the same names again: the first ones win
      entries.push_back({name("one_QXX_s" + std::to_string(i)), &targets[500 + i]});
    entries.push_back({"dup", &targets[301]});
    entries.push_back({"before_start", &targets[302]}); // found here
    entries.push_back({nullptr, nullptr});
  }
  static void count_init() {}
};

class PreloadIndex : public ::testing::Test {
protected:
  void SetUp() override { ASSERT_EQ(qx_dlinit(), 0); }
  void TearDown() override { EXPECT_EQ(qx_dlexit(), 0); }
};

symlist_chain *node_of(const qx_dlsymlist *table) {
  for (symlist_chain *node = vemi::state.preloaded_tables; node != nullptr; node = node->next)
    if (node->symlist == table)
      return node;
  return nullptr;
}

} // namespace

TEST_F(PreloadIndex, AnswersAsTheWalkDoesWithAndWithoutAnInitEntry) {
  for (bool with_init : {false, true}) {
    SCOPED_TRACE(with_init ? "init entry" : "no init entry");
    BigTable big(with_init);
    const std::size_t start = with_init ? 3 : 2;
    ASSERT_EQ(qx_dlpreload(big.entries.data()), 0);
    ASSERT_NE(node_of(big.entries.data())->index, nullptr);

    std::vector<std::string> asked = {"big", "@INIT@", "one.a", "two.a", "dup", "missing", ""};
    for (std::size_t i = 0; big.entries[i].name != nullptr; ++i)
      asked.push_back(big.entries[i].name);
    for (const std::string &name : asked) {
      SCOPED_TRACE(name);
      qx__set_last_error(nullptr);
      const auto [address, matched] = walk(big.entries.data(), start, name.c_str());
      EXPECT_EQ(find(big.entries.data(), name.c_str()), address);
      EXPECT_EQ(take_error(), matched ? "" : "symbol not found");
    }
    EXPECT_EQ(find(big.entries.data(), "one_QXX_s7"), &targets[7]);
    EXPECT_EQ(find(big.entries.data(), "before_start"), &targets[302]);
    ASSERT_EQ(qx_dlpreload(nullptr), 0);
  }
}

TEST_F(PreloadIndex, ModuleEntriesAreFoundWithTheirNullAddressAndNoError) {
  BigTable big(false);
  ASSERT_EQ(qx_dlpreload(big.entries.data()), 0);
  qx__set_last_error(nullptr);
  EXPECT_EQ(find(big.entries.data(), "two.a"), nullptr);
  EXPECT_EQ(qx__get_last_error(), nullptr);
  // The originator entry lies in front of the search start.
  EXPECT_EQ(find(big.entries.data(), "big"), nullptr);
  EXPECT_EQ(take_error(), "symbol not found");
}

TEST_F(PreloadIndex, ATableDroppedFromTheChainIsWalkedThroughAHandleStillOpen) {
  BigTable big(false);
  ASSERT_EQ(qx_dlpreload(big.entries.data()), 0);
  qx_dlhandle *h = qx_dlopen("two");
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(qx_dlsym(h, "dup"), &targets[300]);
  ASSERT_EQ(qx_dlpreload(nullptr), 0); // forgets the table and its index
  EXPECT_EQ(qx_dlsym(h, "dup"), &targets[300]);
  EXPECT_EQ(qx_dlsym(h, "s199"), nullptr); // two_QXX_s199, then s199: neither is there
  EXPECT_EQ(take_error(), "symbol not found");
  EXPECT_EQ(qx_dlclose(h), 0);
}

TEST_F(PreloadIndex, SmallTablesAreWalkedWithoutAnIndex) {
  static const qx_dlsymlist small[] = {
      {"small", nullptr}, {"m.a", nullptr}, {"m_QXX_f", &targets[1]}, {nullptr, nullptr}};
  ASSERT_EQ(qx_dlpreload(small), 0);
  EXPECT_EQ(node_of(small)->index, nullptr);
  EXPECT_EQ(find(small, "m_QXX_f"), &targets[1]);
}
