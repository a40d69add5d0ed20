// The preloaded-symbol loader: the table format as the loader reads it, the
// chain of registered tables, the default table, and opening every module of
// the tables of one originator.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "loaders/preopen_loader.hpp"
#include "state.hpp"
#include "vemi.h"
#include "vemi_test.hpp"

using vemi_test::take_error;

namespace {

// Each symbol stands for its own static object, so the pointer a lookup returns shows by itself
// which table entry answered.
int f_target, g_target, x_target;
void *const F = &f_target;
void *const G = &g_target;
void *const X = &x_target;

// Shared by every test in the program, so a test that reads it needs a zero first: the fixture's
// SetUp sets one, and the PreloadDefault tests do it themselves.
int init_calls = 0;
void count_init() { ++init_calls; }
void *const INIT = reinterpret_cast<void *>(&count_init);

// Looked up on each call, since a shutdown takes the record away. While the registry is empty this
// gives null, which open_module and find dereference unchecked, so both need a qx_dlinit first.
const qx_dlvtable *preopen() { return qx_dlloader_find("qx_preopen"); }

// Asks the loader directly, without the name handling and the other loaders of qx_dlopen. The
// module it answers with is the table itself, which is why the tests compare the result with a
// table's address.
qx_module open_module(const char *name) {
  const qx_dlvtable *loader = preopen();
  return loader->module_open(loader->loader_data, name, nullptr);
}

// The table takes the place of the module that open_module would return. The cast only fits the
// loader's non-const parameter; the tables are const objects, so nothing may write through it.
void *find(const qx_dlsymlist *table, const char *name) {
  const qx_dlvtable *loader = preopen();
  return loader->find_sym(loader->loader_data, const_cast<qx_dlsymlist *>(table), name);
}

// The tables on the chain, newest first.
std::vector<const qx_dlsymlist *> chain() {
  // Copies the table pointers, not the nodes: a reset frees the nodes, while the tables are static
  // data of the tests and stay valid.
  std::vector<const qx_dlsymlist *> tables;
  for (symlist_chain *node = vemi::state.preloaded_tables; node != nullptr; node = node->next)
    tables.push_back(node->symlist);
  return tables;
}

// Gives each test a started library with no default table, so the chain begins with just the
// library's own table. Handles a test leaves open are left for qx_dlexit, which still has to
// return 0.
class PreloadTables : public ::testing::Test {
protected:
  void SetUp() override {
    init_calls = 0;
    ASSERT_EQ(qx_dlinit(), 0);
    ASSERT_NE(preopen(), nullptr);
  }
  void TearDown() override { EXPECT_EQ(qx_dlexit(), 0); }
};

} // namespace

// Runs without the fixture because the default has to be set before qx_dlinit. The setting
// outlives a shutdown, so the test must clear it at the end; otherwise the start-up of later tests
// in the same process would register this table too.
TEST(PreloadDefault, DefaultTableJoinsAtStartUpAndAtEveryReset) {
  static const qx_dlsymlist program[] = {
      {"@PROGRAM@", nullptr}, {"@INIT@", INIT},   {"prog.a", nullptr},
      {"prog_QXX_f", F},      {nullptr, nullptr},
  };
  init_calls = 0;
  EXPECT_EQ(qx_dlpreload_default(program), 0);
  EXPECT_EQ(init_calls, 0) << "the default table waits for the next reset";
  EXPECT_EQ(vemi::state.preloaded_tables, nullptr);

  ASSERT_EQ(qx_dlinit(), 0);
  EXPECT_EQ(init_calls, 1);
  // The chain is listed newest first, so the program's table in second place was registered before
  // the library's own.
  std::vector<const qx_dlsymlist *> expected{qx_vemi_QXX_preloaded_symbols, program};
  EXPECT_EQ(chain(), expected);

  qx_dlhandle *handle = qx_dlopen("prog.a");
  ASSERT_NE(handle, nullptr) << take_error();
  // The handle's module name is "prog", so "f" is first asked for as "prog_QXX_f", the name in the
  // table.
  EXPECT_EQ(qx_dlsym(handle, "f"), F);

  // A reset registers the default table again, and runs its init again.
  EXPECT_EQ(qx_dlpreload(nullptr), 0);
  EXPECT_EQ(init_calls, 2);
  // The library's own table joins at start-up and not at a reset, so the default table now stands
  // alone.
  EXPECT_EQ(chain(), std::vector<const qx_dlsymlist *>{program});

  EXPECT_EQ(qx_dlexit(), 0);
  EXPECT_EQ(vemi::state.preloaded_tables, nullptr);
  EXPECT_EQ(vemi::state.preopen_loader_record, nullptr);
  EXPECT_EQ(vemi::state.default_preloaded_table, program) << "the setting survives shutdown";

  // Null clears the setting: the next start-up registers only the library's own table.
  EXPECT_EQ(qx_dlpreload_default(nullptr), 0);
  ASSERT_EQ(qx_dlinit(), 0);
  // Still 2 from the start-up and the reset above: with the default cleared, this start-up has no
  // init entry of the program to run.
  EXPECT_EQ(init_calls, 2);
  EXPECT_EQ(chain(), std::vector<const qx_dlsymlist *>{qx_vemi_QXX_preloaded_symbols});
  EXPECT_EQ(qx_dlexit(), 0);
}

// A table can be registered before the library is started, but qx_dlinit begins a new chain and
// forgets it. Only a table set through qx_dlpreload_default lasts into the started library.
TEST(PreloadDefault, TablesGivenBeforeStartUpAreDropped) {
  static const qx_dlsymlist early[] = {
      {"@PROGRAM@", nullptr}, {"@INIT@", INIT},   {"early.a", nullptr},
      {"early_QXX_f", F},     {nullptr, nullptr},
  };
  init_calls = 0;
  EXPECT_EQ(qx_dlpreload(early), 0);
  EXPECT_EQ(init_calls, 1) << "registration runs the init entry at once";
  EXPECT_EQ(chain(), std::vector<const qx_dlsymlist *>{early});

  ASSERT_EQ(qx_dlinit(), 0);
  EXPECT_EQ(chain(), std::vector<const qx_dlsymlist *>{qx_vemi_QXX_preloaded_symbols});
  EXPECT_EQ(open_module("early.a"), nullptr);
  // The chain holds the library's own table, so the module counts as not found. An empty chain
  // would give "no symbols defined" instead.
  EXPECT_EQ(take_error(), "file not found");
  EXPECT_EQ(init_calls, 1);
  EXPECT_EQ(qx_dlexit(), 0);
}

// The search goes from the newest table to the oldest and stops at the first that has the module.
// As the module is the whole table, its symbols come from there too: "f" gives G from newer, not F
// from older.
TEST_F(PreloadTables, LastRegisteredTableWinsForAModuleListedTwice) {
  static const qx_dlsymlist older[] = {
      {"@PROGRAM@", nullptr}, {"dup.a", nullptr}, {"dup_QXX_f", F}, {nullptr, nullptr}};
  static const qx_dlsymlist newer[] = {
      {"other", nullptr}, {"dup.a", nullptr}, {"dup_QXX_f", G}, {nullptr, nullptr}};
  ASSERT_EQ(qx_dlpreload(older), 0);
  ASSERT_EQ(qx_dlpreload(newer), 0);
  EXPECT_EQ(open_module("dup.a"), newer);

  qx_dlhandle *handle = qx_dlopen("dup.a");
  ASSERT_NE(handle, nullptr) << take_error();
  EXPECT_EQ(qx_dlsym(handle, "f"), G);
}

// An entry counts as a module by what follows it. After "first.a" comes "second.a" with a null
// address, so it is absent; after "second.a" comes a symbol with address F, so it is present;
// after "last.a" comes the terminator, whose name is null, so it is absent.
TEST_F(PreloadTables, AModuleIsPresentOnlyWhenANamedEntryWithAnAddressFollowsIt) {
  static const qx_dlsymlist table[] = {
      {"@PROGRAM@", nullptr},                      // followed by a module entry: no program here
      {"first.a", nullptr},                        // followed by a module entry: absent
      {"second.a", nullptr},                       // present
      {"second_QXX_s", F},    {"last.a", nullptr}, // followed by the terminator: absent
      {nullptr, nullptr},
  };
  ASSERT_EQ(qx_dlpreload(table), 0);

  struct Case {
    const char *name;
    bool present;
  };
  // "second_QXX_s" fails by the same rule, as "last.a" follows it with a null address. The null
  // name asks for "@PROGRAM@", which has "first.a" behind it.
  for (const Case &c :
       {Case{"first.a", false}, Case{"second.a", true}, Case{"last.a", false},
        Case{"second_QXX_s", false}, Case{nullptr, false}, Case{"nowhere.a", false}}) {
    SCOPED_TRACE(c.name != nullptr ? c.name : "(null)");
    qx_module module = open_module(c.name);
    if (c.present) {
      EXPECT_EQ(module, table);
      EXPECT_EQ(qx_dlerror(), nullptr);
    } else {
      EXPECT_EQ(module, nullptr);
      // Taking the message also clears it. "second.a" is tried right after the failure of
      // "first.a" and expects no pending error.
      EXPECT_EQ(take_error(), "file not found");
    }
  }

  // Another table that lists the module with symbols serves it.
  static const qx_dlsymlist full[] = {
      {"helper", nullptr}, {"first.a", nullptr}, {"first_QXX_f", G}, {nullptr, nullptr}};
  ASSERT_EQ(qx_dlpreload(full), 0);
  EXPECT_EQ(open_module("first.a"), full);
}

TEST_F(PreloadTables, ANullFileNameFindsTheProgramOnlyBeforeANamedEntryWithAnAddress) {
  static const qx_dlsymlist modules_only[] = {
      {"@PROGRAM@", nullptr}, {"a.a", nullptr}, {"a_QXX_x", X}, {nullptr, nullptr}};
  ASSERT_EQ(qx_dlpreload(modules_only), 0);
  EXPECT_EQ(open_module(nullptr), nullptr);
  EXPECT_EQ(take_error(), "file not found");

  // Here the originator serves as a module entry: the symbol right after it
  // stands before the place where the search starts.
  static const qx_dlsymlist program[] = {
      {"@PROGRAM@", nullptr}, {"psym", F}, {"qsym", G}, {nullptr, nullptr}};
  ASSERT_EQ(qx_dlpreload(program), 0);
  EXPECT_EQ(open_module(nullptr), program);
  // With no init entry the search starts at index 2, so "psym" at index 1 is passed over and
  // "qsym" at index 2 is found.
  EXPECT_EQ(find(program, "psym"), nullptr);
  EXPECT_EQ(take_error(), "symbol not found");
  EXPECT_EQ(find(program, "qsym"), G);
}

// The init entry has a name and an address, so it is enough to make the program present. With an
// init entry the search starts at index 3, yet the terminator is already at index 2: the loader
// has to notice the end of the table before it skips ahead, and no name can match, not even the
// empty one.
TEST_F(PreloadTables, ProgramTableWithOnlyAnInitEntryOpensButHasNoSymbols) {
  static const qx_dlsymlist table[] = {
      {"@PROGRAM@", nullptr}, {"@INIT@", INIT}, {nullptr, nullptr}};
  ASSERT_EQ(qx_dlpreload(table), 0);
  EXPECT_EQ(init_calls, 1);
  EXPECT_EQ(open_module(nullptr), table);
  EXPECT_EQ(qx_dlerror(), nullptr);
  for (const char *name : {"@INIT@", "@PROGRAM@", "anything", ""}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(find(table, name), nullptr);
    EXPECT_EQ(take_error(), "symbol not found");
  }
}

// The loader is handed only the table, not the module that was opened, so it cannot keep a lookup
// within one module's entries.
TEST_F(PreloadTables, AllModulesOfOneTableShareOneNameSpace) {
  static const qx_dlsymlist table[] = {
      {"@PROGRAM@", nullptr}, {"one.a", nullptr}, {"one_QXX_f", F},
      {"two.a", nullptr},     {"two_QXX_g", G},   {nullptr, nullptr},
  };
  ASSERT_EQ(qx_dlpreload(table), 0);
  qx_dlhandle *one = qx_dlopen("one.a");
  ASSERT_NE(one, nullptr) << take_error();
  EXPECT_EQ(qx_dlsym(one, "f"), F);
  // "one_QXX_two_QXX_g" is asked for first and missed; the plain name then matches. The miss must
  // leave no error behind, as the next check shows.
  EXPECT_EQ(qx_dlsym(one, "two_QXX_g"), G) << "a symbol of the second module";
  EXPECT_EQ(qx_dlerror(), nullptr);

  // A name that matches a module entry yields its null address, and no error.
  EXPECT_EQ(find(table, "two.a"), nullptr);
  EXPECT_EQ(qx_dlerror(), nullptr);
  // The first module entry stands before the start of the search.
  EXPECT_EQ(find(table, "one.a"), nullptr);
  EXPECT_EQ(take_error(), "symbol not found");
}

// The search start is a fixed position: index 1 is skipped as the place of the first module entry,
// whatever stands there. Here the originator is itself the module, so index 1 holds a real symbol
// that cannot be reached, and index 2 is the first one that can.
TEST_F(PreloadTables, OriginatorServingAsModuleEntryHidesTheSymbolInSecondPlace) {
  static const qx_dlsymlist table[] = {
      {"orig.a", nullptr}, {"orig_QXX_first", F}, {"orig_QXX_second", G}, {nullptr, nullptr}};
  ASSERT_EQ(qx_dlpreload(table), 0);
  EXPECT_EQ(open_module("orig.a"), table);
  EXPECT_EQ(find(table, "orig_QXX_first"), nullptr);
  EXPECT_EQ(take_error(), "symbol not found");
  EXPECT_EQ(find(table, "orig_QXX_second"), G);
}

// Registering a table that is already on the chain succeeds and changes nothing. A second node
// would show up in the chain, and a second init run in the count.
TEST_F(PreloadTables, RegisteringOneTableTwiceKeepsOneNodeAndRunsInitOnce) {
  static const qx_dlsymlist table[] = {
      {"twice", nullptr}, {"@INIT@", INIT}, {"t.a", nullptr}, {"t_QXX_f", F}, {nullptr, nullptr}};
  EXPECT_EQ(qx_dlpreload(table), 0);
  EXPECT_EQ(qx_dlpreload(table), 0);
  EXPECT_EQ(init_calls, 1);
  std::vector<const qx_dlsymlist *> expected{table, qx_vemi_QXX_preloaded_symbols};
  EXPECT_EQ(chain(), expected);
}

// Without a default table a reset drops even the library's own table. An empty chain has an error
// of its own, "no symbols defined", for named modules and for the program alike.
TEST_F(PreloadTables, PreloadNullWithoutDefaultEmptiesTheChain) {
  EXPECT_EQ(qx_dlpreload(nullptr), 0);
  EXPECT_EQ(vemi::state.preloaded_tables, nullptr);
  EXPECT_EQ(open_module("dlopen.a"), nullptr);
  EXPECT_EQ(take_error(), "no symbols defined");
  EXPECT_EQ(open_module(nullptr), nullptr);
  EXPECT_EQ(take_error(), "no symbols defined");

  int calls = 0;
  // The callback is a plain function pointer, so the lambda can capture nothing; it reaches the
  // local counter through this static pointer.
  static int *pcalls;
  pcalls = &calls;
  EXPECT_EQ(qx_dlpreload_open("vemi",
                              [](qx_dlhandle *) {
                                ++*pcalls;
                                return 0;
                              }),
            1);
  EXPECT_EQ(take_error(), "can't open the module");
  EXPECT_EQ(calls, 0);
}

// The null address has to be checked before the call, or registration would jump through a null
// pointer. The entry still counts as the init entry and does not hide the module after it.
TEST_F(PreloadTables, AnInitEntryWithoutAnAddressIsNotCalled) {
  static const qx_dlsymlist table[] = {
      {"odd", nullptr}, {"@INIT@", nullptr}, {"m.a", nullptr}, {"m_QXX_f", F}, {nullptr, nullptr}};
  EXPECT_EQ(qx_dlpreload(table), 0);
  EXPECT_EQ(open_module("m.a"), table);
}

namespace {

// Kept outside the tests because the callback is a plain function. It holds its content from test
// to test, so each user clears it first.
std::vector<std::string> opened;
// Returns 2 for "ma", 3 for "mb" and 0 for others. With different values, a sum of 5 shows that
// each of the two modules was counted once.
int func_result_for(qx_dlhandle *handle) {
  const char *name = qx_dlgetinfo(handle)->name;
  opened.push_back(name != nullptr ? name : "(null)");
  return opened.back() == "ma" ? 2 : opened.back() == "mb" ? 3 : 0;
}

} // namespace

TEST_F(PreloadTables, PreloadOpenAddsUpTheResultsOfFunc) {
  static const qx_dlsymlist bundle[] = {
      {"bundle", nullptr}, {"@INIT@", INIT}, {"ma.a", nullptr},  {"ma_QXX_f", F},
      {"mb.a", nullptr},   {"mb_QXX_g", G},  {nullptr, nullptr},
  };
  ASSERT_EQ(qx_dlpreload(bundle), 0);
  opened.clear();
  EXPECT_EQ(qx_dlpreload_open("bundle", func_result_for), 5);
  // The modules are opened in table order, and the handle's name is the module name without the
  // ".a".
  EXPECT_EQ(opened, (std::vector<std::string>{"ma", "mb"}));

  // The handles stay open.
  qx_dlinterface_id *all = qx_dlinterface_register("all", nullptr);
  ASSERT_NE(all, nullptr);
  EXPECT_NE(qx_dlhandle_fetch(all, "ma"), nullptr);
  EXPECT_NE(qx_dlhandle_fetch(all, "mb"), nullptr);
  qx_dlinterface_free(all);
}

// The second "@PROGRAM@" has a null address and is followed by a symbol, so by its position it
// would pass for a module. It has to be left out by name; only "pm" is opened, for which the
// callback returns 0.
TEST_F(PreloadTables, PreloadOpenOfNullTakesProgramTablesAndNeverOpensAProgramEntry) {
  static const qx_dlsymlist program[] = {
      {"@PROGRAM@", nullptr}, {"pm.a", nullptr}, {"pm_QXX_f", F},
      {"@PROGRAM@", nullptr}, {"pm_QXX_g", G},   {nullptr, nullptr},
  };
  ASSERT_EQ(qx_dlpreload(program), 0);
  opened.clear();
  EXPECT_EQ(qx_dlpreload_open(nullptr, func_result_for), 0);
  EXPECT_EQ(opened, std::vector<std::string>{"pm"});
}

// With no table of that originator the call fails with 1 and never runs the callback. A matching
// table without modules is no failure, as BadTablesGiveTheirErrors shows.
TEST_F(PreloadTables, PreloadOpenOfAnUnknownOriginatorFails) {
  opened.clear();
  EXPECT_EQ(qx_dlpreload_open("nobody", func_result_for), 1);
  EXPECT_EQ(take_error(), "can't open the module");
  EXPECT_TRUE(opened.empty());
}

TEST_F(PreloadTables, BadTablesGiveTheirErrors) {
  // Both search path variables get null, so that the failed open below does not depend on the
  // environment the test runs in.
  vemi_test::ScopedEnv library_path(QX_LIBRARY_PATH_VAR, nullptr);
  vemi_test::ScopedEnv module_path(QX_MODULE_PATH_VAR, nullptr);

  // No modules at all.
  static const qx_dlsymlist empty[] = {{"@PROGRAM@", nullptr}, {nullptr, nullptr}};
  ASSERT_EQ(qx_dlpreload(empty), 0);
  EXPECT_EQ(open_module(nullptr), nullptr);
  EXPECT_EQ(take_error(), "file not found");
  // The search would start at index 2, but this table ends at index 1.
  EXPECT_EQ(find(empty, "anything"), nullptr) << "the terminator lies before the search start";
  EXPECT_EQ(take_error(), "symbol not found");
  opened.clear();
  EXPECT_EQ(qx_dlpreload_open(nullptr, func_result_for), 0) << "a table took part";
  EXPECT_TRUE(opened.empty());

  // The only module has no symbols.
  static const qx_dlsymlist lonely[] = {
      {"lonely", nullptr}, {"lonely.a", nullptr}, {nullptr, nullptr}};
  ASSERT_EQ(qx_dlpreload(lonely), 0);
  EXPECT_EQ(open_module("lonely.a"), nullptr);
  EXPECT_EQ(take_error(), "file not found");
  EXPECT_EQ(qx_dlpreload_open("lonely", func_result_for), 1) << "the module does not open";
  EXPECT_NE(qx_dlerror(), nullptr) << "the failed open leaves its error";
  EXPECT_TRUE(opened.empty());
}

// The loader takes no data, so a null argument gives the one record already registered, and any
// other pointer is refused with null and an error. The null prefix means symbol names are asked
// for unchanged.
TEST_F(PreloadTables, GetVtableRefusesOtherLoaderData) {
  const qx_dlvtable *record = preopen();
  EXPECT_STREQ(record->name, "qx_preopen");
  EXPECT_EQ(record->sym_prefix, nullptr);
  EXPECT_EQ(record->priority, QX_DLLOADER_PREPEND);
  EXPECT_EQ(record->loader_data, nullptr);

  EXPECT_EQ(preopen_QXX_get_vtable(nullptr), record);
  EXPECT_EQ(qx_dlerror(), nullptr);
  int other;
  EXPECT_EQ(preopen_QXX_get_vtable(&other), nullptr);
  EXPECT_EQ(take_error(), "loader initialization failed");
}

namespace {
// Frees the chain from inside the walk. It passes on the 0 of qx_dlpreload, so it adds nothing to
// the sum.
int reset_chain_during_walk(qx_dlhandle *) { return qx_dlpreload(nullptr); }
int dummy_symbol;
} // namespace

// A callback may reset the chain of tables while the walk stands on it: the
// walk ends there instead of reading the freed nodes.
TEST(PreloadOpen, CallbackThatResetsTheChainEndsTheWalk) {
  static const qx_dlsymlist table[] = {{"@PROGRAM@", nullptr},       {"one.a", nullptr},
                                       {"one_QXX_x", &dummy_symbol}, {"two.a", nullptr},
                                       {"two_QXX_x", &dummy_symbol}, {nullptr, nullptr}};
  ASSERT_EQ(qx_dlinit(), 0);
  ASSERT_EQ(qx_dlpreload(table), 0);
  // The reset comes while "one.a" is being handled, with "two.a" still ahead in the table. The
  // result 0 is the callback's own: ending the walk early does not count as a failure.
  EXPECT_EQ(qx_dlpreload_open(nullptr, reset_chain_during_walk), 0);
  EXPECT_EQ(qx_dlexit(), 0);
}
