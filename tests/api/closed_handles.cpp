// Handles that are no longer open, walks whose callbacks close handles or
// shut the library down, and a module that shuts the library down while it
// is being opened. Under the sanitizers a read of freed memory fails the test.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "vemi.h"
#include "vemi_test.hpp"

using vemi_test::descriptor_line;
using vemi_test::fixture;
using vemi_test::host_has_loaded;
using vemi_test::take_error;
using vemi_test::TempDir;

namespace {

const std::string ext = QX_MODULE_EXT;
const std::string invalid = "invalid module handle";

// Every call that takes a handle, made with `h`: what it gave and the error.
std::map<std::string, std::string> refusals(qx_dlhandle *h, qx_dlinterface_id *key) {
  std::map<std::string, std::string> seen;
  auto note = [&](const char *call, bool refused) {
    seen[call] = (refused ? "" : "accepted: ") + take_error();
  };
  note("qx_dlclose", qx_dlclose(h) == 1);
  note("qx_dlsym", qx_dlsym(h, "answer") == nullptr);
  note("qx_dlisresident", qx_dlisresident(h) == -1);
  note("qx_dlmakeresident", qx_dlmakeresident(h) == 1);
  note("qx_dlgetinfo", qx_dlgetinfo(h) == nullptr);
  static int datum;
  note("qx_dlcaller_set_data", qx_dlcaller_set_data(key, h, &datum) == nullptr);
  note("qx_dlcaller_get_data", qx_dlcaller_get_data(key, h) == nullptr);
  note("qx_dlhandle_iterate", qx_dlhandle_iterate(key, h) == nullptr);
  return seen;
}

std::map<std::string, std::string> all_refused() {
  std::map<std::string, std::string> all;
  for (const char *call :
       {"qx_dlclose", "qx_dlsym", "qx_dlisresident", "qx_dlmakeresident", "qx_dlgetinfo",
        "qx_dlcaller_set_data", "qx_dlcaller_get_data", "qx_dlhandle_iterate"})
    all[call] = invalid;
  return all;
}

TEST(ClosedHandles, RefusedByEveryCallThatTakesOne) {
  TempDir dir;
  const std::string a = dir.copy(fixture("fixture_a"), "a" + ext);
  const std::string b = dir.copy(fixture("fixture_a"), "b" + ext);
  const std::string c = dir.copy(fixture("fixture_a"), "c" + ext);
  ASSERT_EQ(qx_dlinit(), 0);
  qx_dlinterface_id *key = qx_dlinterface_register("closed", nullptr);

  // Closed by qx_dlclose.
  qx_dlhandle *closed = qx_dlopen(a.c_str());
  ASSERT_NE(closed, nullptr) << take_error();
  ASSERT_EQ(qx_dlclose(closed), 0);
  EXPECT_EQ(refusals(closed, key), all_refused());

  // Closed, and a resident one dropped, by the last qx_dlexit; the library
  // started again.
  qx_dlhandle *plain = qx_dlopen(b.c_str());
  qx_dlhandle *resident = qx_dlopen(c.c_str());
  ASSERT_NE(plain, nullptr);
  ASSERT_NE(resident, nullptr);
  ASSERT_EQ(qx_dlmakeresident(resident), 0);
  qx_dlinterface_free(key);
  ASSERT_EQ(qx_dlexit(), 0);
  ASSERT_EQ(qx_dlinit(), 0);
  key = qx_dlinterface_register("closed again", nullptr);
  EXPECT_EQ(refusals(plain, key), all_refused());
  EXPECT_EQ(refusals(resident, key), all_refused());
  qx_dlinterface_free(key);
  EXPECT_EQ(qx_dlexit(), 0);
}

// The walk of `key` with a callback that runs `step` on each handle it is
// given; the handles visited, in order.
struct Walk {
  qx_dlinterface_id *key = qx_dlinterface_register("walk", nullptr);
  std::function<int(qx_dlhandle *)> step;
  std::vector<qx_dlhandle *> visited;

  ~Walk() { qx_dlinterface_free(key); }
  int run() {
    return qx_dlhandle_map(
        key,
        [](qx_dlhandle *h, void *data) {
          auto *walk = static_cast<Walk *>(data);
          walk->visited.push_back(h);
          return walk->step ? walk->step(h) : 0;
        },
        this);
  }
};

std::vector<qx_dlhandle *> open_handles() {
  std::vector<qx_dlhandle *> all;
  qx_dlinterface_id *key = qx_dlinterface_register("all", nullptr);
  for (qx_dlhandle *h = qx_dlhandle_iterate(key, nullptr); h != nullptr;
       h = qx_dlhandle_iterate(key, h))
    all.push_back(h);
  qx_dlinterface_free(key);
  return all;
}

class Walks : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_EQ(qx_dlinit(), 0);
    // m0 to m5 on their own; top (newest) needs dep, which comes right after it.
    for (int i = 0; i < 6; ++i) {
      qx_dlhandle *h =
          qx_dlopen(dir_.copy(fixture("fixture_a"), "m" + std::to_string(i) + ext).c_str());
      ASSERT_NE(h, nullptr) << take_error();
    }
    const std::string dep = dir_.copy(fixture("fixture_b"), "dep" + ext);
    dir_.copy(fixture("fixture_a"), "top" + ext);
    top_ = qx_dlopen(
        dir_.write("top" QX_DESCRIPTOR_EXT, descriptor_line("dlname", "top" + ext) +
                                                descriptor_line("dependency_libs", " " + dep))
            .c_str());
    ASSERT_NE(top_, nullptr) << take_error();
    before_ = open_handles();
    ASSERT_EQ(before_.size() >= 8, true);
    ASSERT_EQ(before_[0], top_);
  }
  void TearDown() override {
    if (qx_dlexit() != 0)
      ADD_FAILURE() << take_error();
  }

  TempDir dir_;
  qx_dlhandle *top_ = nullptr;
  std::vector<qx_dlhandle *> before_;
};

// A callback that closes the handle it is given, and with the first one the
// dependency that comes next: every handle still open is visited exactly
// once, and none after it was closed.
TEST_F(Walks, SurviveCallbacksThatCloseHandles) {
  Walk walk;
  std::set<qx_dlhandle *> closed;
  walk.step = [&](qx_dlhandle *h) {
    EXPECT_EQ(closed.count(h), 0u) << "visited after it was closed";
    // The last handle is the system loader's own: it stays.
    if (h != before_.back() && (h == top_ || walk.visited.size() % 2 == 0)) {
      EXPECT_EQ(qx_dlclose(h), 0) << take_error();
      closed.insert(h);
    }
    return 0;
  };
  EXPECT_EQ(walk.run(), 0);
  std::set<qx_dlhandle *> seen(walk.visited.begin(), walk.visited.end());
  EXPECT_EQ(seen.size(), walk.visited.size()) << "a handle visited twice";
  // Everything that was open was visited, but the dependency closed with top.
  for (qx_dlhandle *h : before_) {
    if (h != before_[1]) {
      EXPECT_EQ(seen.count(h), 1u);
    }
  }
  EXPECT_EQ(seen.count(before_[1]), 0u);
}

// A callback that closes the handle the walk would take next.
TEST_F(Walks, SurviveClosingTheNextHandle) {
  qx_dlhandle *extra = qx_dlopen(dir_.copy(fixture("fixture_a"), "extra" + ext).c_str());
  ASSERT_NE(extra, nullptr);
  const std::vector<qx_dlhandle *> all = open_handles();
  ASSERT_EQ(all[0], extra);
  Walk walk;
  walk.step = [&](qx_dlhandle *h) {
    if (h == extra) {
      EXPECT_EQ(qx_dlclose(top_), 0); // the next one, and its dependency after it
    }
    return 0;
  };
  EXPECT_EQ(walk.run(), 0);
  std::vector<qx_dlhandle *> expected = {extra};
  expected.insert(expected.end(), all.begin() + 3, all.end());
  EXPECT_EQ(walk.visited, expected);
  EXPECT_EQ(qx_dlclose(extra), 0);
}

// A callback that shuts the library down ends the walk; a non-zero result
// ends it with that result.
TEST_F(Walks, EndWhenTheCallbackShutsTheLibraryDownOrStops) {
  Walk stop;
  stop.step = [](qx_dlhandle *) { return 7; };
  EXPECT_EQ(stop.run(), 7);
  EXPECT_EQ(stop.visited.size(), 1u);

  Walk walk;
  walk.step = [&](qx_dlhandle *) {
    EXPECT_EQ(qx_dlexit(), 0);
    return 0;
  };
  EXPECT_EQ(walk.run(), 0);
  EXPECT_EQ(walk.visited.size(), 1u);
  EXPECT_EQ(qx_dlinit(), 0); // for TearDown
}

// qx_dlhandle_iterate refuses a place that was closed since.
TEST_F(Walks, IterateRefusesAPlaceThatIsNoLongerOpen) {
  qx_dlinterface_id *key = qx_dlinterface_register("iterate", nullptr);
  qx_dlhandle *place = qx_dlhandle_iterate(key, nullptr);
  ASSERT_EQ(place, top_);
  ASSERT_EQ(qx_dlclose(place), 0);
  EXPECT_EQ(qx_dlhandle_iterate(key, place), nullptr);
  EXPECT_EQ(take_error(), invalid);
  EXPECT_EQ(qx_dlhandle_iterate(key, nullptr), before_[2]);
  qx_dlinterface_free(key);
}

// The module's constructor calls the last qx_dlexit while qx_dlopen loads
// it: the open fails with "library already shutdown", nothing is linked and
// the module is unloaded again; the library starts afresh afterwards. Not the
// last exit, the constructor's call is an ordinary one and the open succeeds.
TEST(ShutdownInsideAnOpen, ConstructorThatShutsTheLibraryDown) {
  TempDir dir;
  const std::string module = fixture("cb_exit_in_constructor");
  const std::string descriptor = dir.write(
      "needs_exit" QX_DESCRIPTOR_EXT,
      descriptor_line("dlname", "fixture_a" + ext) + descriptor_line("libdir", VEMI_FIXTURE_DIR) +
          descriptor_line("dependency_libs",
                          " " + fixture("fixture_b") + " " + module + " " + fixture("fixture_a")));
  for (const std::string &name : {module, descriptor}) {
    SCOPED_TRACE(name);
    ASSERT_EQ(qx_dlinit(), 0);
    EXPECT_EQ(qx_dlopen(name.c_str()), nullptr);
    EXPECT_EQ(take_error(), "library already shutdown");
    EXPECT_FALSE(host_has_loaded(module));
    EXPECT_FALSE(host_has_loaded(fixture("fixture_b")));
    EXPECT_FALSE(host_has_loaded(fixture("fixture_a")));
    EXPECT_EQ(qx_dlexit(), 1); // already shut down
    take_error();

    ASSERT_EQ(qx_dlinit(), 0);
    qx_dlhandle *h = qx_dlopen(fixture("fixture_a").c_str());
    ASSERT_NE(h, nullptr) << take_error();
    EXPECT_EQ(open_handles().size(), 2u); // the module and the system loader's own
    EXPECT_EQ(qx_dlexit(), 0);
  }

  ASSERT_EQ(qx_dlinit(), 0);
  ASSERT_EQ(qx_dlinit(), 0);
  qx_dlhandle *h = qx_dlopen(module.c_str());
  ASSERT_NE(h, nullptr) << take_error();
  auto *result = reinterpret_cast<int (*)()>(qx_dlsym(h, "exit_in_constructor_result"));
  ASSERT_NE(result, nullptr);
  EXPECT_EQ(result(), 0);
  EXPECT_EQ(qx_dlclose(h), 0);
  EXPECT_EQ(qx_dlexit(), 0);
  EXPECT_FALSE(host_has_loaded(module));
}

} // namespace
