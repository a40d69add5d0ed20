// Opens that re-enter the library while they run.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "vemi.h"
#include "vemi_test.hpp"

namespace {

bool reentered = false;
int token_outer, token_inner;
qx_dlhandle *inner_handle = nullptr;

// Opens x again from inside its first open, as a plug-in whose loader or
// constructor opens itself would.
qx_module open_twice(qx_user_data, const char *filename, qx_dladvise *) {
  if (filename == nullptr || std::string(filename).rfind("/vemi-reentrant/", 0) != 0)
    return nullptr;
  if (std::string(filename) == "/vemi-reentrant/x" && !reentered) {
    reentered = true;
    inner_handle = qx_dlopen(filename);
    return &token_outer;
  }
  return &token_inner;
}
int close_ok(qx_user_data, qx_module) { return 0; }
void *no_symbols(qx_user_data, qx_module, const char *) { return nullptr; }

} // namespace

// Two handles of one file name: a later open hands out the newest, as a walk
// of the list from its head would.
TEST(ReentrantOpen, TheNewestOfTwoHandlesOfOneNameIsHandedOut) {
  ASSERT_EQ(qx_dlinit(), 0);
  static qx_dlvtable loader = {"reentrant", nullptr, open_twice, close_ok,          no_symbols,
                               nullptr,     nullptr, nullptr,    QX_DLLOADER_APPEND};
  ASSERT_EQ(qx_dlloader_add(&loader), 0);
  qx_dlhandle *outer = qx_dlopen("/vemi-reentrant/x");
  ASSERT_NE(outer, nullptr);
  ASSERT_NE(inner_handle, nullptr);
  ASSERT_NE(inner_handle, outer);
  // Another open in between, so that no shortcut remembers x.
  qx_dlhandle *other = qx_dlopen("/vemi-reentrant/y");
  ASSERT_NE(other, nullptr);
  EXPECT_EQ(qx_dlopen("/vemi-reentrant/x"), outer);
  EXPECT_EQ(qx_dlgetinfo(outer)->ref_count, 2);
  EXPECT_EQ(qx_dlgetinfo(inner_handle)->ref_count, 1);
  EXPECT_EQ(qx_dlclose(outer), 0);
  EXPECT_EQ(qx_dlclose(outer), 0);
  EXPECT_EQ(qx_dlopen("/vemi-reentrant/x"), inner_handle);
  EXPECT_EQ(qx_dlclose(inner_handle), 0);
  EXPECT_EQ(qx_dlclose(inner_handle), 0);
  EXPECT_EQ(qx_dlclose(other), 0);
  EXPECT_EQ(qx_dlclose(inner_handle), 1); // closed: no longer on the list
  qx_dlerror();
  // The loader record is a static: take it out before shutdown frees records.
  EXPECT_EQ(qx_dlloader_remove("reentrant"), &loader);
  EXPECT_EQ(qx_dlexit(), 0);
}

namespace {
int filled_symbol;
qx_dlsymlist late_table[101];
void fill_late_table() {
  static char names[100][16];
  for (int i = 3; i < 100; ++i) {
    std::snprintf(names[i], sizeof names[i], "late%d", i);
    late_table[i] = {names[i], &filled_symbol};
  }
}
} // namespace

// An init entry may fill in its table when it is registered: lookups see
// what it wrote, however large the table.
TEST(ReentrantOpen, InitEntryFillsItsTable) {
  late_table[0] = {"@PROGRAM@", nullptr};
  late_table[1] = {"@INIT@", reinterpret_cast<void *>(&fill_late_table)};
  late_table[2] = {"late.a", nullptr};
  for (int i = 3; i < 100; ++i)
    late_table[i] = {"placeholder", &filled_symbol};
  late_table[100] = {nullptr, nullptr};
  ASSERT_EQ(qx_dlinit(), 0);
  ASSERT_EQ(qx_dlpreload(late_table), 0);
  qx_dlhandle *late = qx_dlopen("late");
  ASSERT_NE(late, nullptr) << vemi_test::take_error();
  EXPECT_EQ(qx_dlsym(late, "late50"), &filled_symbol);
  EXPECT_EQ(qx_dlsym(late, "placeholder"), nullptr);
  qx_dlerror();
  EXPECT_EQ(qx_dlexit(), 0);
}
