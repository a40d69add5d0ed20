// What a handle remembers of its lookups: every remembered answer is the
// loader's own (address, or message of the miss), the memory stays within its
// bound whatever the names, and it lives exactly as long as the handle.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "foundation/alloc_seam.hpp"
#include "foundation/hash.hpp"
#include "modules/answers.hpp"
#include "modules/handle_record.hpp"
#include "vemi.h"
#include "vemi_test.hpp"

namespace {

using vemi_test::fixture;
using vemi_test::TempDir;
namespace seam = vemi::seam;

std::string text(const char *p) { return p != nullptr ? p : "<null>"; }

bool remembered(qx_dlhandle *h, const std::string &name) {
  return h->answers != nullptr &&
         vemi::recall(h->answers, vemi::hash_bytes(name.data(), name.size()), name.data(),
                      name.size()) != nullptr;
}

// One lookup's outcome: the address and the last error it left.
struct Outcome {
  void *address;
  std::string error;
  bool operator==(const Outcome &) const = default;
};
void PrintTo(const Outcome &o, std::ostream *out) {
  *out << o.address << " / \"" << o.error << '"';
}

const char pending_text[] = "pending before the lookup";

Outcome look_up(qx_dlhandle *h, const std::string &name) {
  qx__set_last_error(pending_text);
  void *address = qx_dlsym(h, name.c_str());
  return {address, text(qx_dlerror())};
}

class AnswerMemory : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_EQ(qx_dlinit(), 0);
    qx_dlerror();
  }
  void TearDown() override { EXPECT_EQ(qx_dlexit(), 0); }

  qx_dlhandle *open(const std::string &path) {
    qx_dlhandle *h = qx_dlopen(path.c_str());
    EXPECT_NE(h, nullptr) << text(qx_dlerror());
    return h;
  }
};

// The host's own answers, asked as the library asks: the module-local form
// first, then the plain one; the message of a miss as dlerror gives it.
Outcome host_answer(const std::string &path, const std::string &module, const std::string &name) {
  void *h = dlopen(path.c_str(), RTLD_LAZY);
  void *address = dlsym(h, (module + "_QXX_" + name).c_str());
  if (address == nullptr)
    address = dlsym(h, name.c_str());
  const char *error = dlerror();
  Outcome o{address, address != nullptr ? pending_text : text(error)};
  dlclose(h);
  return o;
}

TEST_F(AnswerMemory, RepeatedLookupsGiveTheFirstAnswerExactly) {
  const std::string path = fixture("fixture_a");
  qx_dlhandle *h = open(path);
  ASSERT_NE(h, nullptr);
  // A module-local name, a plain-only one, one that is missing, and names
  // around the size of the fixed name buffer (all missing).
  std::vector<std::string> names = {"answer", "plain_only", "no_such_symbol", ""};
  for (std::size_t n : {110u, 112u, 113u, 114u, 115u, 127u, 128u, 129u, 300u})
    names.push_back(std::string(n, 'q'));
  for (const std::string &name : names) {
    SCOPED_TRACE(name.size());
    const Outcome expected = host_answer(path, "fixture_a", name);
    for (int i = 0; i < 3; ++i)
      EXPECT_EQ(look_up(h, name), expected) << "lookup " << i;
    EXPECT_TRUE(remembered(h, name));
  }
  EXPECT_EQ(qx_dlclose(h), 0);
}

TEST_F(AnswerMemory, ARememberedMissGivesItsMessageAgainAndTheOldCopiesLast) {
  qx_dlhandle *h = open(fixture("fixture_a"));
  ASSERT_NE(h, nullptr);
  std::vector<const char *> messages;
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(qx_dlsym(h, "no_such_symbol"), nullptr);
    messages.push_back(qx_dlerror());
    ASSERT_NE(messages.back(), nullptr);
  }
  const std::string first = messages.front();
  EXPECT_NE(first.find("no_such_symbol"), std::string::npos) << first;
  EXPECT_TRUE(remembered(h, "no_such_symbol"));
  EXPECT_EQ(qx_dlclose(h), 0);
  // Each one handed out is still readable, the handle closed.
  for (const char *m : messages)
    EXPECT_EQ(text(m), first);
}

TEST_F(AnswerMemory, AMissWithoutStorageForItsMessageIsNotRemembered) {
  qx_dlhandle *h = open(fixture("fixture_a"));
  ASSERT_NE(h, nullptr);
  ASSERT_NE(qx_dlsym(h, "answer"), nullptr);
  // A thread of its own has no error storage yet (in the thread-safe build;
  // the other one has one block for the process): its allocation fails.
  std::string first, second;
  std::thread([&] {
    seam::fail_nth(1);
    EXPECT_EQ(qx_dlsym(h, "no_such_symbol"), nullptr);
    seam::reset();
    first = text(qx_dlerror());
    EXPECT_EQ(qx_dlsym(h, "no_such_symbol"), nullptr);
    second = text(qx_dlerror());
  }).join();
  // The second miss has storage: the host's own message, which names the symbol.
  EXPECT_NE(second.find("no_such_symbol"), std::string::npos) << second;
  EXPECT_NE(second, "not enough memory");
#ifdef VEMI_THREAD_SAFE
  EXPECT_EQ(first, "not enough memory");
#else
  EXPECT_TRUE(first == second || first == "not enough memory") << first;
#endif
  EXPECT_EQ(qx_dlclose(h), 0);
}

TEST_F(AnswerMemory, PreloadedAnswersAreRememberedWithTheLoadersMessage) {
  static int value = 1, plain = 2;
  static const qx_dlsymlist table[] = {
      {"answers", nullptr}, {"pre.a", nullptr}, {"pre_QXX_value", &value},
      {"plain", &plain},    {"pre", nullptr},   {nullptr, nullptr},
  };
  ASSERT_EQ(qx_dlpreload(table), 0);
  qx_dlhandle *h = open("pre");
  ASSERT_NE(h, nullptr);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(look_up(h, "value"), (Outcome{&value, pending_text}));
    EXPECT_EQ(look_up(h, "plain"), (Outcome{&plain, pending_text}));
    // A name whose entry has no address is found, as null: the error stays.
    EXPECT_EQ(look_up(h, "pre"), (Outcome{nullptr, pending_text}));
    qx__set_last_error(pending_text);
    EXPECT_EQ(qx_dlsym(h, "missing"), nullptr);
    EXPECT_EQ(qx_dlerror(), qx__error_string(QX_ERROR_SYMBOL_NOT_FOUND));
  }
  EXPECT_TRUE(remembered(h, "missing"));
  EXPECT_TRUE(remembered(h, "pre"));
  EXPECT_EQ(qx_dlclose(h), 0);
}

TEST_F(AnswerMemory, LongNamesAroundAndPastTheBufferAreTold) {
  // Module-local names whose full form (with "pre_QXX_") fills the fixed
  // buffer to its last byte and just past it, each found; and names that
  // differ only after their 150th byte.
  static int values[8];
  static std::vector<std::string> names, entries;
  const std::string common(150, 'n');
  names = {std::string(117, 'b'), std::string(118, 'b'), std::string(119, 'b'),
           std::string(120, 'b'), common + "a",          common + "b"};
  for (std::size_t i = 0; i < names.size(); ++i)
    entries.push_back(i % 2 == 0 ? "pre_QXX_" + names[i] : names[i]);
  static std::vector<qx_dlsymlist> table = {{"long_names", nullptr}, {"pre.a", nullptr}};
  for (std::size_t i = 0; i < entries.size(); ++i)
    table.push_back({entries[i].c_str(), &values[i]});
  table.push_back({nullptr, nullptr});
  ASSERT_EQ(qx_dlpreload(table.data()), 0);
  qx_dlhandle *h = open("pre");
  ASSERT_NE(h, nullptr);
  for (int round = 0; round < 3; ++round) {
    for (std::size_t i = 0; i < names.size(); ++i)
      EXPECT_EQ(qx_dlsym(h, names[i].c_str()), &values[i]) << names[i].size();
    for (const std::string &missing : {common + "c", common, std::string(121, 'b')}) {
      EXPECT_EQ(qx_dlsym(h, missing.c_str()), nullptr);
      EXPECT_EQ(qx_dlerror(), qx__error_string(QX_ERROR_SYMBOL_NOT_FOUND));
    }
  }
  EXPECT_EQ(qx_dlclose(h), 0);
}

// The most a table holds: the table, its answers' texts and an allocator
// overhead for each block.
constexpr long table_bound = static_cast<long>(
    sizeof(void *) * 4 + vemi::answer_max_sets * vemi::answer_ways * sizeof(vemi::Answer) +
    vemi::answer_text_budget + (vemi::answer_max_sets * vemi::answer_ways + 1) * 32);

TEST_F(AnswerMemory, TenThousandNamesAndATableFullOfMissesStayWithinTheBound) {
  qx_dlhandle *h = open(fixture("fixture_a"));
  ASSERT_NE(h, nullptr);
  void *answer = qx_dlsym(h, "answer");
  ASSERT_NE(answer, nullptr);
  vemi_test::allocate_thread_storage();
  seam::hold_count(true);
  long most = 0;
  // Short names, then long ones whose messages fill the text budget.
  for (int i = 0; i < 10000; ++i) {
    const std::string name = (i < 9800 ? "missing_" : std::string(700, 'l')) + std::to_string(i);
    EXPECT_EQ(qx_dlsym(h, name.c_str()), nullptr);
    const std::string message = text(qx_dlerror());
    ASSERT_NE(message.find(name), std::string::npos) << message;
    if (i % 97 == 0) {
      EXPECT_EQ(qx_dlsym(h, "answer"), answer) << i;
      EXPECT_EQ(qx_dlerror(), nullptr);
      // A miss asked again is the same miss, remembered or not.
      EXPECT_EQ(qx_dlsym(h, name.c_str()), nullptr);
      EXPECT_EQ(text(qx_dlerror()), message);
    }
    most = std::max(most, seam::held());
  }
  EXPECT_LE(most, table_bound);
  EXPECT_EQ(qx_dlclose(h), 0);
  // Closed: everything the handle held is freed, its names with it.
  EXPECT_LT(seam::held(), 0);
  seam::hold_count(false);
}

TEST_F(AnswerMemory, AReopenedModuleStartsFreshAndAReplacedOneIsAskedAnew) {
  TempDir dir;
  const std::string path = dir.copy(fixture("fixture_a"), "mod" QX_MODULE_EXT);
  qx_dlhandle *h = open(path);
  ASSERT_NE(h, nullptr);
  for (int i = 0; i < 2; ++i) {
    EXPECT_NE(qx_dlsym(h, "plain_only"), nullptr);
    EXPECT_EQ(qx_dlsym(h, "fixture_b_only"), nullptr);
  }
  EXPECT_TRUE(remembered(h, "plain_only"));
  EXPECT_EQ(qx_dlclose(h), 0);
  ASSERT_FALSE(vemi_test::host_has_loaded(path));

  // Another module under the same file name.
  ASSERT_EQ(::unlink(path.c_str()), 0);
  dir.copy(fixture("fixture_b"), "mod" QX_MODULE_EXT);
  h = open(path);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->answers, nullptr);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(qx_dlsym(h, "plain_only"), nullptr);
    EXPECT_NE(qx_dlsym(h, "fixture_b_only"), nullptr) << text(qx_dlerror());
  }
  EXPECT_EQ(qx_dlclose(h), 0);
}

TEST_F(AnswerMemory, TheProgramItselfIsAskedEveryTime) {
  // The program's scope takes in every module opened with global symbols.
  qx_dlhandle *program = qx_dlopen(nullptr);
  ASSERT_NE(program, nullptr);
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(qx_dlsym(program, "plain_only"), nullptr);
  qx_dladvise *advise = nullptr;
  ASSERT_EQ(qx_dladvise_init(&advise), 0);
  ASSERT_EQ(qx_dladvise_global(&advise), 0);
  qx_dlhandle *global = qx_dlopenadvise(fixture("fixture_a").c_str(), advise);
  ASSERT_EQ(qx_dladvise_destroy(&advise), 0);
  ASSERT_NE(global, nullptr) << text(qx_dlerror());
  EXPECT_EQ(qx_dlsym(program, "plain_only"), qx_dlsym(global, "plain_only"));
  EXPECT_NE(qx_dlsym(program, "plain_only"), nullptr);
  EXPECT_EQ(program->answers, nullptr);
  EXPECT_EQ(qx_dlclose(global), 0);
}

// A loader of the test's own, which counts what it is asked.
int asked = 0;
int own_value = 9;
qx_module own_open(qx_user_data, const char *filename, qx_dladvise *) {
  return filename != nullptr && std::strcmp(filename, "/own/mod") == 0 ? &own_value : nullptr;
}
int own_close(qx_user_data, qx_module) { return 0; }
void *own_find(qx_user_data, qx_module, const char *name) {
  ++asked;
  if (std::strcmp(name, "value") == 0)
    return &own_value;
  qx_dlseterror(QX_ERROR_SYMBOL_NOT_FOUND);
  return nullptr;
}

TEST_F(AnswerMemory, LoadersOfTheProgramsOwnAreAskedEveryTime) {
  auto *record = static_cast<qx_dlvtable *>(std::calloc(1, sizeof(qx_dlvtable)));
  record->name = "own";
  record->module_open = own_open;
  record->module_close = own_close;
  record->find_sym = own_find;
  record->priority = QX_DLLOADER_PREPEND;
  ASSERT_EQ(qx_dlloader_add(record), 0);
  qx_dlhandle *h = open("/own/mod");
  ASSERT_NE(h, nullptr);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(qx_dlsym(h, "value"), &own_value);
    EXPECT_EQ(qx_dlsym(h, "other"), nullptr);
  }
  EXPECT_EQ(asked, 3 * (2 + 2)); // both name forms, every time
  EXPECT_EQ(h->answers, nullptr);
  EXPECT_EQ(qx_dlclose(h), 0);
}

} // namespace
