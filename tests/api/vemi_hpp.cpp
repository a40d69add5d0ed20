// The C++ interface of vemi.hpp against the shared library. Written in C++17
// without exceptions: tests/cxx17 builds this file once more in that mode.
#include "vemi.hpp"

#include <gtest/gtest.h>

#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "vemi_test.hpp"

using vemi_test::fixture;
using vemi_test::host_has_loaded;
using vemi_test::TempDir;

namespace {

// The shapes of the interface.
static_assert(std::is_same_v<decltype(std::declval<const vemi::module &>().symbol<int(int)>("f")),
                             int (*)(int)>);
// A function type and a pointer to function are both accepted: int(int) above gains a pointer,
// while a type that is already a pointer is returned as it stands.
static_assert(std::is_same_v<decltype(std::declval<const vemi::module &>().symbol<void (*)()>("f")),
                             void (*)()>);
static_assert(
    std::is_same_v<decltype(std::declval<const vemi::module &>().symbol<const char *>("s")),
                   const char *>);
// Unlike symbol, data names the type of the object and adds the pointer itself, so double gives
// double *.
static_assert(
    std::is_same_v<decltype(std::declval<const vemi::module &>().data<double>("d")), double *>);
// A copy would be a second owner of one reference, and both would close it; ownership can
// therefore move but not be copied. The same holds for the start-up that a library guard has to
// give back.
static_assert(!std::is_copy_constructible_v<vemi::module> &&
              !std::is_copy_assignable_v<vemi::module>);
static_assert(std::is_nothrow_move_constructible_v<vemi::module> &&
              std::is_nothrow_move_assignable_v<vemi::module>);
static_assert(!std::is_copy_constructible_v<vemi::advice> &&
              std::is_nothrow_move_constructible_v<vemi::advice>);
static_assert(!std::is_copy_constructible_v<vemi::library> &&
              std::is_nothrow_move_constructible_v<vemi::library>);
// The conversion to bool is explicit: a result can be tested in a condition, but does not turn
// into a bool or a number by accident when passed or assigned.
static_assert(!std::is_convertible_v<vemi::result<vemi::module>, bool> &&
              std::is_constructible_v<bool, vemi::result<vemi::module>>);

// Opens `path`, failing the test when that does not work.
vemi::module open_or_fail(const std::string &path) {
  auto opened = vemi::module::open(path);
  // An EXPECT and not an ASSERT, because gtest's ASSERT macros return without a value and do not
  // compile in a function that returns one.
  EXPECT_TRUE(opened) << opened.error();
  // value() on a failed result ends the process, so the failing case hands out an empty module
  // instead. The success case must move, since a module cannot be copied.
  return opened ? std::move(opened).value() : vemi::module();
}

// Serves as the visible sign that the library is up: this loader is registered by the start-up and
// gone after the last shutdown.
bool dlopen_loader_registered() { return qx_dlloader_find("qx_dlopen") != nullptr; }

TEST(VemiHppLibrary, GuardsNestAndTheLastOneShutsDown) {
  {
    vemi::library outer;
    ASSERT_TRUE(outer);
    EXPECT_TRUE(outer.ok());
    EXPECT_EQ(outer.status(), 0);
    EXPECT_TRUE(outer.error().empty());
    EXPECT_TRUE(dlopen_loader_registered());
    {
      // This guard raises the start-up count from 1 to 2, and its destructor takes it back to 1,
      // so the loader must still be registered after the block.
      vemi::library inner;
      EXPECT_TRUE(inner);
    }
    EXPECT_TRUE(dlopen_loader_registered()) << "the inner guard shut the library down";

    // The move hands over the start-up already held, so the count stays at 1 and no further
    // qx_dlinit is due.
    vemi::library moved = std::move(outer);
    // Reading a guard after moving from it is intended here: its state then is defined and is what
    // the next checks pin down.
    EXPECT_FALSE(outer.active());
    EXPECT_TRUE(moved.active());
    // The guard moved from holds no start-up, and says so.
    EXPECT_FALSE(outer);
    EXPECT_FALSE(outer.ok());
    EXPECT_EQ(outer.status(), vemi::library::moved_from);
    EXPECT_TRUE(outer.error().empty());
    EXPECT_TRUE(moved);
    EXPECT_EQ(moved.status(), 0);
    // Had this reached qx_dlexit, the count would drop to 0 and the loader would be missing in the
    // next check.
    EXPECT_EQ(outer.exit(), 0); // holds nothing any more
    EXPECT_TRUE(dlopen_loader_registered());
    // The new guard takes the count to 2. The assignment must give that start-up back before it
    // takes over the one from moved, which leaves 1; otherwise the library would still be up after
    // the block.
    vemi::library assigned;
    assigned = std::move(moved);
    EXPECT_FALSE(moved);
    EXPECT_EQ(moved.status(), vemi::library::moved_from);
    EXPECT_TRUE(assigned);
    EXPECT_TRUE(dlopen_loader_registered());
  }
  EXPECT_FALSE(dlopen_loader_registered());
  // Every qx_dlinit was given back exactly once: one more qx_dlexit is refused.
  EXPECT_EQ(qx_dlexit(), 1);
  EXPECT_EQ(vemi::last_error(), "library already shutdown");
}

TEST(VemiHppLibrary, ExitGivesBackEarlyAndOnlyOnce) {
  vemi::library lib;
  ASSERT_TRUE(lib);
  EXPECT_EQ(lib.exit(), 0);
  EXPECT_FALSE(lib.active());
  EXPECT_FALSE(dlopen_loader_registered());
  // The second call reports success without touching the count. The direct qx_dlexit after it is
  // refused, which shows that the count was already at 0.
  EXPECT_EQ(lib.exit(), 0);
  EXPECT_EQ(qx_dlexit(), 1);
  EXPECT_EQ(vemi::last_error(), "library already shutdown");
}

TEST(VemiHppLibrary, FailedStartUpIsReportedAndStillGivenBack) {
  // A preloaded-symbol loader record made for other loader data refuses the
  // start-up's own request.
  int foreign_data = 0;
  // Must come before the first guard: the loader record made here is tied to the address of
  // foreign_data, and the start-up then asks for it with different data.
  ASSERT_NE(preopen_QXX_get_vtable(&foreign_data), nullptr);
  {
    vemi::library lib;
    EXPECT_FALSE(lib);
    EXPECT_FALSE(lib.ok());
    EXPECT_EQ(lib.status(), 1);
    // The guard keeps the text for itself, so it can still be read here although the library's
    // pending message is already cleared.
    EXPECT_EQ(lib.error(), "invalid loader");
    EXPECT_TRUE(vemi::peek_last_error().empty()) << "the guard took the message";
    // The failed start-up counts: a second guard does not retry it.
    vemi::library again;
    EXPECT_TRUE(again);
  }
  // Both guards gave back their start-up, the failed one included, so nothing is left for this
  // call.
  EXPECT_EQ(qx_dlexit(), 1);
}

TEST(VemiHppModule, OpensTheFixtureAndDescribesIt) {
  // Declared before the modules so that it is destroyed after them: they must close while the
  // library is still up. The other tests that hold modules keep this order too.
  vemi::library lib;
  const std::string path = fixture("fixture_a");
  auto opened = vemi::module::open(path);
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_TRUE(opened.error().empty());
  // A reference into the result, which stays the owner; the module closes when opened goes out of
  // scope.
  vemi::module &a = opened.value();
  EXPECT_TRUE(a);
  EXPECT_EQ(a.file_name(), path);
  EXPECT_EQ(a.name(), "fixture_a");
  EXPECT_EQ(a.ref_count(), 1);
  EXPECT_FALSE(a.resident());
  ASSERT_NE(a.info(), nullptr);
  EXPECT_EQ(a.info(), qx_dlgetinfo(a.get()));
  EXPECT_TRUE(host_has_loaded(path));

  // A second owner of the same file shares the handle.
  vemi::module again = open_or_fail(path);
  // The second open gives the same handle and raises its count to 2, so each owner can close its
  // own reference without unloading the file for the other.
  EXPECT_EQ(again.get(), a.get());
  EXPECT_EQ(a.ref_count(), 2);
}

TEST(VemiHppModule, EmptyModuleAnswersQuietly) {
  // No library guard is needed here, because an empty module has no handle to ask about.
  vemi::module none;
  EXPECT_FALSE(none);
  EXPECT_EQ(none.get(), nullptr);
  EXPECT_EQ(none.info(), nullptr);
  EXPECT_TRUE(none.file_name().empty());
  EXPECT_TRUE(none.name().empty());
  EXPECT_EQ(none.ref_count(), 0);
  EXPECT_FALSE(none.resident());
  EXPECT_EQ(none.close(), 0);
  EXPECT_TRUE(vemi::peek_last_error().empty());
  // Actions on it report the missing handle.
  EXPECT_EQ(none.symbol<int()>("answer"), nullptr);
  EXPECT_EQ(vemi::last_error(), "invalid module handle");
  EXPECT_FALSE(none.make_resident());
  EXPECT_EQ(vemi::last_error(), "invalid module handle");
}

TEST(VemiHppModule, TheProgramItselfIsResidentAndClosesQuietly) {
  vemi::library lib;
  // Left pending on purpose: if closing the modules in the block replaced or cleared the message,
  // the last check would see it.
  qx_dlseterror(QX_ERROR_DEPLIB_NOT_FOUND);
  {
    // A null name opens the running program itself; both opens share one handle, hence the count
    // of 2 below.
    auto first = vemi::module::open(nullptr);
    auto program = vemi::module::open(nullptr);
    ASSERT_TRUE(first) << first.error();
    ASSERT_TRUE(program) << program.error();
    vemi::module &self = first.value();
    EXPECT_EQ(program->get(), self.get());
    EXPECT_EQ(self.ref_count(), 2);
    EXPECT_TRUE(self.file_name().empty());
    EXPECT_TRUE(self.name().empty());
    EXPECT_TRUE(self.resident());
    EXPECT_NE(self.symbol<int(const char *)>("puts"), nullptr);
  }
  // Giving back a resident module's references is no failure: the message
  // pending before is still there.
  EXPECT_EQ(vemi::last_error(), "dependency library not found");
}

TEST(VemiHppModule, OpenFailuresCarryTheirMessage) {
  vemi::library lib;
  struct Case {
    const char *what;
    // A plain function pointer is enough because the lambdas in the table capture nothing.
    vemi::result<vemi::module> (*open)(const char *);
    const char *name;
  };
  const Case cases[] = {
      {"open of the empty name", [](const char *n) { return vemi::module::open(n); }, ""},
      {"open_ext of the empty name", [](const char *n) { return vemi::module::open_ext(n); }, ""},
      {"open of the root", [](const char *n) { return vemi::module::open(n); }, "/"},
  };
  for (const Case &c : cases) {
    auto failed = c.open(c.name);
    EXPECT_FALSE(failed) << c.what;
    EXPECT_FALSE(failed.has_value()) << c.what;
    EXPECT_EQ(failed.error(), "file not found") << c.what;
    // The result takes the message out of the library when it is made, so a failed open leaves
    // nothing behind that a later check could mistake for its own error.
    EXPECT_TRUE(vemi::peek_last_error().empty()) << c.what << ": the result took the message";
  }

  // A loader that fails without a message (last in the registry, so that its
  // silence is what the open leaves): the result still names a reason.
  static const qx_dlvtable silent = {
      "silent",
      nullptr,
      [](qx_user_data, const char *, qx_dladvise *) -> qx_module {
        // Clears the message left by whatever ran before, so that this failure really comes
        // without a reason.
        qx__set_last_error(nullptr);
        return nullptr;
      },
      [](qx_user_data, qx_module) { return 0; },
      [](qx_user_data, qx_module, const char *) -> void * { return nullptr; },
      nullptr,
      nullptr,
      nullptr,
      QX_DLLOADER_APPEND};
  // The registry keeps the address of the record, as the removal below shows, so the record must
  // live until then; being static it does.
  ASSERT_EQ(qx_dlloader_add(&silent), 0);
  // A file that is there, and no loader with a word on it: the host's loader
  // is taken out for the time of the open.
  qx_dlvtable *host = qx_dlloader_remove("qx_dlopen");
  ASSERT_NE(host, nullptr);
  auto unexplained = vemi::module::open(fixture("fixture_a"));
  EXPECT_FALSE(unexplained);
  // With no message to take, the result falls back to this text, so a failed open does not end up
  // with an empty error.
  EXPECT_EQ(unexplained.error(), "unknown error");
  // The record handed back is static and must not be freed, unlike one that was allocated for the
  // registry.
  EXPECT_EQ(qx_dlloader_remove("silent"), &silent);
  // Put back before the guard shuts down, so that the registry again holds the loader the start-up
  // placed there.
  EXPECT_EQ(qx_dlloader_add(host), 0);
}

TEST(VemiHppModule, ExtensionTrialFindsTheModule) {
  vemi::library lib;
  const std::string bare = std::string(VEMI_FIXTURE_DIR) + vemi_test::dirsep + "fixture_a";
  // The path names no file as it stands; the extension has to be added by the open, and file_name
  // then reports the complete path.
  auto opened = vemi::module::open_ext(bare);
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(opened->file_name(), fixture("fixture_a"));
  EXPECT_EQ(opened->symbol<int()>("answer")(), 42);
}

TEST(VemiHppModuleDeathTest, ValueOfAFailedResultEndsTheProcess) {
  auto failed = vemi::module::open("");
  ASSERT_FALSE(failed);
  // The death test runs the statement in a child process, so the test program itself survives. The
  // interface works without exceptions, so value() has no way to throw and must end the process.
  EXPECT_DEATH(static_cast<void>(failed.value()), "");
}

TEST(VemiHppSymbol, TypedLookupPrefersTheModuleLocalName) {
  vemi::library lib;
  vemi::module a = open_or_fail(fixture("fixture_a"));
  auto answer = a.symbol<int()>("answer");
  ASSERT_NE(answer, nullptr) << vemi::peek_last_error();
  EXPECT_EQ(answer(), 42); // fixture_a_QXX_answer, not the plain answer()
  // The pointer spelling of the type gives the same kind of result as int() above. plain_only has
  // no module-local form, so the lookup falls through to the plain name.
  auto plain = a.symbol<int (*)()>("plain_only");
  ASSERT_NE(plain, nullptr);
  EXPECT_EQ(plain(), 7);
  // Asking for "answer" tries fixture_a_QXX_answer first, so the short and the full name lead to
  // one address.
  EXPECT_EQ(a.address("answer"), a.address("fixture_a_QXX_answer"));
  EXPECT_TRUE(vemi::peek_last_error().empty()) << "a found symbol leaves no message";
}

TEST(VemiHppSymbol, MissingSymbolGivesNullAndTheReason) {
  vemi::library lib;
  vemi::module a = open_or_fail(fixture("fixture_a"));
  EXPECT_EQ(a.symbol<int()>("no_such_symbol"), nullptr);
  // Copied into a string because the view refers to the library's message, which the next failing
  // lookup may replace.
  const std::string reason(vemi::peek_last_error());
  EXPECT_NE(reason.find("no_such_symbol"), std::string::npos) << reason;
  EXPECT_EQ(a.data<int>("no_such_symbol"), nullptr);
  EXPECT_EQ(a.symbol<int()>(nullptr), nullptr);
  // A null name never gets as far as the host's lookup, so the library's own text replaces the
  // host's message from the lookup before.
  EXPECT_EQ(vemi::last_error(), "symbol not found");
}

TEST(VemiHppSymbol, DataLookupReachesTheModulesObject) {
  vemi::library lib;
  vemi::module m = open_or_fail(fixture("hpp_data"));
  // Points into the module's own memory, so it must not be used after m is closed.
  int *counter = m.data<int>("counter");
  auto bump = m.symbol<int()>("bump");
  ASSERT_NE(counter, nullptr) << vemi::peek_last_error();
  ASSERT_NE(bump, nullptr) << vemi::peek_last_error();
  // Holds for a freshly loaded module; one still loaded from an earlier use with bump() called
  // would start at a higher value.
  EXPECT_EQ(*counter, 41);
  EXPECT_EQ(bump(), 42);
  // The pointer sees the change from 41 to 42 made inside the module, so it leads to the live
  // object and not to a copy.
  EXPECT_EQ(*counter, 42);
  EXPECT_EQ(m.symbol<const int *>("counter"), counter);
  EXPECT_EQ(m.data<void>("counter"), static_cast<void *>(counter));
}

TEST(VemiHppMove, TheModuleIsClosedExactlyOnce) {
  vemi::library lib;
  const std::string path = fixture("fixture_a");
  {
    // Lives one block longer than the modules it takes the handle from, and less long than lib, so
    // that the unloading after the block comes from its destructor and not from the shutdown.
    vemi::module kept;
    {
      vemi::module first = open_or_fail(path);
      vemi::module second(std::move(first));
      EXPECT_FALSE(first);
      EXPECT_EQ(first.get(), nullptr);
      // A move passes the reference on without adding one; a count of 2 would mean that the file
      // stays loaded after kept goes.
      EXPECT_EQ(second.ref_count(), 1);
      kept = std::move(second);
      EXPECT_FALSE(second);
    } // two moved-from modules go: nothing is closed
    EXPECT_TRUE(host_has_loaded(path));
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept.ref_count(), 1);
    EXPECT_EQ(kept.symbol<int()>("answer")(), 42);
  }
  EXPECT_FALSE(host_has_loaded(path));
  // A second close of the freed handle would have left "invalid module handle".
  EXPECT_TRUE(vemi::peek_last_error().empty()) << vemi::peek_last_error();
}

TEST(VemiHppMove, AssignmentClosesWhatItReplaces) {
  vemi::library lib;
  const std::string a_path = fixture("fixture_a"), b_path = fixture("fixture_b");
  vemi::module m = open_or_fail(a_path);
  // The assignment drops the only reference to the first fixture, from 1 to 0, so that file is
  // unloaded at once and not at the end of the test.
  m = open_or_fail(b_path);
  EXPECT_FALSE(host_has_loaded(a_path));
  EXPECT_TRUE(host_has_loaded(b_path));
  EXPECT_EQ(m.name(), "fixture_b");
  // Assigning an empty module is thus another way to close the current one.
  m = vemi::module();
  EXPECT_FALSE(host_has_loaded(b_path));
  EXPECT_TRUE(vemi::peek_last_error().empty()) << vemi::peek_last_error();
}

TEST(VemiHppMove, ReleaseAndAdoptHandOverTheReference) {
  vemi::library lib;
  const std::string path = fixture("fixture_a");
  vemi::module m = open_or_fail(path);
  // Gives up ownership without closing. Until the handle is adopted below, no object would close
  // it.
  qx_dlhandle *handle = m.release();
  ASSERT_NE(handle, nullptr);
  EXPECT_FALSE(m);
  EXPECT_TRUE(host_has_loaded(path));
  {
    // Takes over the reference that exists and does not open the file again, so the count stays at
    // 1.
    vemi::module adopted(handle);
    EXPECT_EQ(adopted.ref_count(), 1);
    // Closing empties the module, so its destructor finds no handle to close a second time.
    EXPECT_EQ(adopted.close(), 0);
    EXPECT_FALSE(adopted);
    EXPECT_FALSE(host_has_loaded(path));
  }
  EXPECT_TRUE(vemi::peek_last_error().empty()) << vemi::peek_last_error();
}

TEST(VemiHppResident, ResidentModulesStayAndCloseQuietly) {
  vemi::library lib;
  const std::string path = fixture("fixture_a");
  {
    vemi::module m = open_or_fail(path);
    EXPECT_TRUE(m.make_resident());
    EXPECT_TRUE(m.resident());
    // Set just before the block ends, so that it is pending while the destructor gives back a
    // resident module, which qx_dlclose by itself answers with an error.
    qx_dlseterror(QX_ERROR_CANNOT_CLOSE);
  }
  EXPECT_TRUE(host_has_loaded(path));
  EXPECT_EQ(vemi::last_error(), "can't close the module") << "the pending message was replaced";

  // close() itself hands back what qx_dlclose says.
  auto again = vemi::module::open(path);
  ASSERT_TRUE(again) << again.error();
  // The direct call passes on both the result 1 and the message; keeping quiet is left to the
  // destructor.
  EXPECT_EQ(again->close(), 1);
  EXPECT_EQ(vemi::last_error(), "can't close resident module");
}

TEST(VemiHppAdvice, BuilderSetsTheFlagsItIsAskedFor) {
  struct Case {
    const char *what;
    vemi::advice (*build)();
    // The expected values of the record's flags, in the order the table lists them. All five are
    // compared for every case, so a setter that also touched another flag would be caught.
    unsigned try_ext, is_resident, is_symglobal, is_symlocal, try_preload_only;
  };
  const Case cases[] = {
      {"fresh", [] { return vemi::advice(); }, 0, 0, 0, 0, 0},
      {"ext", [] { return vemi::advice().ext(); }, 1, 0, 0, 0, 0},
      {"resident", [] { return vemi::advice().resident(); }, 0, 1, 0, 0, 0},
      {"global", [] { return vemi::advice().global(); }, 0, 0, 1, 0, 0},
      {"local", [] { return vemi::advice().local(); }, 0, 0, 0, 1, 0},
      {"preload_only", [] { return vemi::advice().preload_only(); }, 0, 0, 0, 0, 1},
      {"all", [] { return vemi::advice().ext().resident().global().local().preload_only(); }, 1, 1,
       1, 1, 1},
  };
  for (const Case &c : cases) {
    vemi::advice how = c.build();
    ASSERT_TRUE(how) << c.what;
    // The record belongs to how, so the pointer is good until the end of this round of the loop.
    const qx_dladvise *record = how.get();
    EXPECT_EQ(record->try_ext, c.try_ext) << c.what;
    EXPECT_EQ(record->is_resident, c.is_resident) << c.what;
    EXPECT_EQ(record->is_symglobal, c.is_symglobal) << c.what;
    EXPECT_EQ(record->is_symlocal, c.is_symlocal) << c.what;
    EXPECT_EQ(record->try_preload_only, c.try_preload_only) << c.what;
  }

  // A named builder chains in place.
  vemi::advice named;
  // On a named object the setters change it where it stands; the returned value need not be
  // assigned back.
  named.ext().global();
  EXPECT_EQ(named.get()->try_ext, 1u);
  EXPECT_EQ(named.get()->is_symglobal, 1u);
}

TEST(VemiHppAdvice, ConflictingVisibilityFailsEveryOpen) {
  vemi::library lib;
  vemi::advice both;
  // The builder accepts both settings without complaint; the conflict is reported when the advice
  // is used in an open.
  both.global().local();
  const std::string path = fixture("fixture_a");
  // A file and the program itself (the null name) are both tried, so the refusal cannot depend on
  // what is being opened.
  for (const char *name : {path.c_str(), static_cast<const char *>(nullptr)}) {
    auto failed = vemi::module::open(name, both);
    EXPECT_FALSE(failed);
    EXPECT_EQ(failed.error(), "symbol visibility can be global or local");
  }
  EXPECT_FALSE(host_has_loaded(path));
}

TEST(VemiHppAdvice, AdviceReachesTheHandle) {
  vemi::library lib;
  const std::string path = fixture("fixture_a");
  {
    // The temporary advice lives until the end of this statement, which is long enough for the
    // open; afterwards the setting is read from the handle's own record.
    auto global = vemi::module::open(path, vemi::advice().global());
    ASSERT_TRUE(global) << global.error();
    EXPECT_EQ(global->info()->is_symglobal, 1u);
    EXPECT_EQ(global->info()->is_symlocal, 0u);
    EXPECT_FALSE(global->resident());
  }
  EXPECT_FALSE(host_has_loaded(path));

  const std::string bare = std::string(VEMI_FIXTURE_DIR) + vemi_test::dirsep + "fixture_b";
  // Unlike open_ext, an open with advice adds an extension just when the advice asks for it, so
  // the bare path fails here and works with ext() below.
  auto plain = vemi::module::open(bare, vemi::advice());
  EXPECT_FALSE(plain) << "a fresh advice record tries no extension";
  auto ext = vemi::module::open(bare, vemi::advice().ext().resident());
  ASSERT_TRUE(ext) << ext.error();
  EXPECT_EQ(ext->file_name(), fixture("fixture_b"));
  EXPECT_TRUE(ext->resident());

  // The file exists and opened fine above, so the refusal comes from the restriction to preloaded
  // modules.
  auto preloaded = vemi::module::open(path, vemi::advice().preload_only());
  EXPECT_FALSE(preloaded) << "the fixture is no preloaded module";
}

TEST(VemiHppAdvice, MovedFromAdviceIsRefused) {
  vemi::library lib;
  vemi::advice from;
  // Set before the moves so that the record can be followed: the flag must turn up in to, and
  // later in again.
  from.ext();
  vemi::advice to = std::move(from);
  EXPECT_FALSE(from);
  EXPECT_TRUE(from.moved_from());
  EXPECT_EQ(from.get(), nullptr);
  from.global(); // does nothing on an empty builder
  EXPECT_TRUE(to);
  EXPECT_FALSE(to.moved_from());
  EXPECT_EQ(to.get()->try_ext, 1u);
  // An emptied builder is an error and does not count as "no advice"; otherwise the open would
  // succeed with settings the caller did not ask for.
  auto refused = vemi::module::open(fixture("fixture_a"), from);
  EXPECT_FALSE(refused);
  EXPECT_EQ(refused.error(), "advice record was moved from");
  EXPECT_FALSE(host_has_loaded(fixture("fixture_a")));

  // Moved on again, or assigned over, the record goes where it was sent.
  vemi::advice again;
  again = std::move(to);
  EXPECT_TRUE(to.moved_from());
  EXPECT_EQ(again.get()->try_ext, 1u);
  // Assigning a new builder gives the emptied one a record again, and the open that was refused
  // before now works with it.
  from = vemi::advice();
  EXPECT_TRUE(from);
  EXPECT_FALSE(from.moved_from());
  auto opened = vemi::module::open(fixture("fixture_a"), from);
  EXPECT_TRUE(opened) << opened.error();
}

TEST(VemiHppErrors, LastErrorTakesAndPeekLeaves) {
  EXPECT_TRUE(vemi::last_error().empty());
  EXPECT_TRUE(vemi::peek_last_error().empty());
  // No library guard is needed: setting and reading the message works without a start-up.
  ASSERT_EQ(qx_dlseterror(QX_ERROR_FILE_NOT_FOUND), 0);
  EXPECT_EQ(vemi::peek_last_error(), "file not found");
  // Asked twice, because a peek that cleared the message would still pass the first time.
  EXPECT_EQ(vemi::peek_last_error(), "file not found");
  // A view of the library's own text, not a copy.
  EXPECT_EQ(vemi::peek_last_error().data(), qx__error_string(QX_ERROR_FILE_NOT_FOUND));
  // The view stays good after the message is cleared because it refers to the library's fixed text
  // for this error, and clearing only drops the reference to it.
  std::string_view taken = vemi::last_error();
  EXPECT_EQ(taken, "file not found");
  EXPECT_TRUE(vemi::last_error().empty());
  EXPECT_TRUE(vemi::peek_last_error().empty());
  EXPECT_EQ(taken, "file not found") << "the taken text outlives the clearing";
}

TEST(VemiHppSearchPath, HelpersKeepTheUserSearchPath) {
  vemi::library lib;
  // The lists are written with ':' and given with the host's separator.
  const auto list = [](std::string text) {
    // Works on its own copy of the text. Where the host's separator is ':' too, nothing changes.
    for (char &c : text)
      if (c == ':')
        c = QX_PATHSEP_CHAR;
    return text;
  };
  EXPECT_TRUE(vemi::search_path().empty());
  // The path is tidied when set: "/a//b/" becomes "/a/b" and "/c/" becomes "/c".
  EXPECT_TRUE(vemi::set_search_path(list("/a//b/:/c/")));
  EXPECT_EQ(vemi::search_path(), list("/a/b:/c"));
  EXPECT_EQ(vemi::search_path().data(), qx_dlgetsearchpath());
  EXPECT_TRUE(vemi::add_search_dir(std::string("/d")));
  // A null directory adds nothing and still counts as success.
  EXPECT_TRUE(vemi::add_search_dir(nullptr));
  EXPECT_TRUE(vemi::add_search_dir(""));
  EXPECT_EQ(vemi::search_path(), list("/a/b:/c:/d"));

  std::string_view now = vemi::search_path();
  // The position is a pointer into the library's own path string: in "/a/b:/c:/d" the entry "/c"
  // starts at offset 5. The insertion may replace that string, so now is not used again and the
  // path is fetched anew.
  EXPECT_TRUE(vemi::insert_search_dir(now.data() + now.find("/c"), "/x"));
  EXPECT_EQ(vemi::search_path(), list("/a/b:/x:/c:/d"));
  const char elsewhere[] = "/c";
  // The text is equal but lies at another address, so the position is judged by where it points
  // and not by what it says.
  EXPECT_FALSE(vemi::insert_search_dir(elsewhere, "/y"));
  EXPECT_EQ(vemi::last_error(), "invalid search path insert position");
  EXPECT_EQ(vemi::search_path(), list("/a/b:/x:/c:/d"));

  EXPECT_TRUE(vemi::set_search_path(std::string()));
  EXPECT_TRUE(vemi::search_path().empty());
}

TEST(VemiHppSearchPath, SearchPathLeadsOpenExtToTheModule) {
  vemi::library lib;
  ASSERT_TRUE(vemi::add_search_dir(VEMI_FIXTURE_DIR));
  // The name has neither a directory nor an extension: the first must come from the search path
  // and the second from the extension trial.
  auto opened = vemi::module::open_ext("fixture_b");
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(opened->file_name(), fixture("fixture_b"));
}

TEST(VemiHppForEachFile, LambdaSeesTheNamesAndStopsEarly) {
  vemi::library lib;
  TempDir dir;
  // Written out of order, and with two files that both come down to "beta": the walk has to sort
  // the names, strip everything from the first dot and report a repeated name once.
  for (const char *name : {"gamma" QX_MODULE_EXT, "alpha" QX_MODULE_EXT, "beta.so.1.2", "beta.qa"})
    dir.write(name, "");

  std::vector<std::string> seen;
  int result = vemi::for_each_file(dir.path().c_str(), [&](std::string_view name) {
    // Copied, because the view is not sure to stay valid after the callback returns.
    seen.emplace_back(name);
    // 0 asks for the next name and any other value stops the walk and becomes its result. The
    // second name returns 5, so "gamma" is not reached.
    return seen.size() == 2 ? 5 : 0;
  });
  EXPECT_EQ(result, 5);
  EXPECT_EQ(seen, (std::vector<std::string>{dir / "alpha", dir / "beta"}));

  // A callable that returns nothing visits every name; a const one works too.
  std::vector<std::string> all;
  // Takes a std::string where the lambda above takes a view, so both parameter types have to work.
  const auto collect = [&all](const std::string &name) { all.push_back(name); };
  EXPECT_EQ(vemi::for_each_file(dir.path().c_str(), collect), 0);
  EXPECT_EQ(all, (std::vector<std::string>{dir / "alpha", dir / "beta", dir / "gamma"}));
}

} // namespace

TEST(VemiHppModule, AFailedOpenCarriesTheDetailAndImmediateBindingRefusesAnUnresolvedModule) {
  vemi::library lib;
  auto missing = vemi::module::open(fixture("no_such_module"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "file not found");
  // The short error says just that nothing was found; the detail names the exact path tried and
  // what became of it.
  EXPECT_NE(missing.detail().find(fixture("no_such_module") + ": absent"), std::string::npos)
      << missing.detail();
  EXPECT_NE(missing.detail().find("\ncause: "), std::string::npos) << missing.detail();

  // Without advice, a symbol that cannot be resolved does not stop the open. The module stays open
  // through lazily, and still the second open with now() must be refused.
  auto lazily = vemi::module::open(fixture("unresolved"));
  ASSERT_TRUE(lazily) << lazily.error();
  auto bound = vemi::module::open(fixture("unresolved"), vemi::advice().now());
  ASSERT_FALSE(bound);
  EXPECT_EQ(bound.error(), "can't open the module");
  // The detail is where a caller learns that binding made the difference, since the short error is
  // the general one.
  EXPECT_NE(bound.detail().find("lazy binding"), std::string::npos) << bound.detail();
}
