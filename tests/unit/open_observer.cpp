// The open observer: what it is told, and that watching changes nothing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "modules/handle_record.hpp"
#include "modules/observer.hpp"
#include "state.hpp"
#include "vemi.h"
#include "vemi_test.hpp"

namespace {

using vemi_test::fixture;
using vemi_test::ScopedEnv;
using vemi_test::TempDir;

// Constructing std::string from a null pointer is undefined, so a null argument becomes the
// visible word "(null)" in a log line.
std::string text(const char *s) { return s != nullptr ? s : "(null)"; }

// Writes every event as one line.
struct Log {
  std::vector<std::string> lines;
  // Value-initialized, so a callback that the constructor leaves unassigned is null rather than
  // garbage.
  vemi::OpenObserver observer{};

  // The callbacks capture nothing and reach their Log only through the context pointer, which has
  // to be the address stored by the constructor.
  static Log &of(void *context) { return *static_cast<Log *>(context); }

  Log() {
    // Ties the observer to this address: a copied Log would carry a context that still points at
    // the original, and its events would land there.
    observer.context = this;
    observer.attempt = [](void *c, const char *name) {
      of(c).lines.push_back("attempt " + text(name));
    };
    observer.loader = [](void *c, const char *loader, const char *file, bool opened,
                         const char *message) {
      of(c).lines.push_back(text(loader) + " " + text(file) + (opened ? " opened" : " failed: ") +
                            (opened ? "" : text(message)));
    };
    // The count is read while the event is being delivered and already includes the repeated open,
    // so a second open of one file logs 2.
    observer.already_open = [](void *c, const char *file, const qx_dlhandle *handle) {
      of(c).lines.push_back("already open " + text(file) + " " +
                            std::to_string(handle->info.ref_count));
    };
    observer.descriptor = [](void *c, bool found, const char *dir, const char *base) {
      of(c).lines.push_back("descriptor " + text(dir) + " " + text(base) +
                            (found ? " found" : " missing"));
    };
    observer.descriptor_read = [](void *c, const vemi::DescriptorReport &r) {
      of(c).lines.push_back(std::string("read ") + (r.read ? "ok " : "failed ") + text(r.dlname) +
                            " " + text(r.dependency_libs));
    };
    observer.dependency_begin = [](void *c, const char *name) {
      of(c).lines.push_back("dependency " + text(name));
    };
    // A null handle is what marks failure here; the message is put in the line only then.
    observer.dependency_end = [](void *c, const char *name, const qx_dlhandle *handle,
                                 const char *message) {
      of(c).lines.push_back("dependency " + text(name) + (handle ? " opened" : " failed: ") +
                            (handle ? "" : text(message)));
    };
  }
};

class OpenObserver : public ::testing::Test {
protected:
  // Both variables are members, so they are constructed before SetUp and destroyed after TearDown,
  // spanning everything from qx_dlinit to qx_dlexit.
  ScopedEnv library_path{QX_LIBRARY_PATH_VAR, nullptr};
  ScopedEnv module_path{QX_MODULE_PATH_VAR, nullptr};
  void SetUp() override { ASSERT_EQ(qx_dlinit(), 0); }
  void TearDown() override {
    for (vemi::OpenObserver *o : subscribed)
      vemi::unsubscribe(o);
    qx_dlexit();
  }
  std::vector<vemi::OpenObserver *> subscribed;
  // ASSERT_TRUE returns from watch on failure, so an observer that was refused never enters the
  // list that TearDown unsubscribes.
  void watch(vemi::OpenObserver *o) {
    ASSERT_TRUE(vemi::subscribe(o));
    subscribed.push_back(o);
  }
};

TEST_F(OpenObserver, AnObserverWithoutMembersChangesNothing) {
  vemi::OpenObserver empty{};
  watch(&empty);
  // Plants an error before the open. The later check compares pointers, not text, so even
  // replacing it with an equal message would fail the test.
  qx_dlseterror(QX_ERROR_CANNOT_OPEN);
  const char *pending = qx__get_last_error();
  qx_dlhandle *handle = qx_dlopenext(fixture("fixture_a").c_str());
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(qx__get_last_error(), pending);
  EXPECT_EQ(qx_dlopenext("no-such-module"), nullptr);
  EXPECT_EQ(qx__get_last_error(), qx__error_string(QX_ERROR_FILE_NOT_FOUND));
}

// The second open of the same path logs no loader line: the attempt is followed directly by the
// duplicate, with its count at 2.
TEST_F(OpenObserver, TellsEachLoaderAnswerAndTheDuplicate) {
  Log log;
  watch(&log.observer);
  const std::string path = fixture("fixture_a");
  ASSERT_NE(qx_dlopen(path.c_str()), nullptr);
  ASSERT_NE(qx_dlopen(path.c_str()), nullptr);
  EXPECT_EQ(log.lines,
            (std::vector<std::string>{"attempt " + path, "qx_dlopen " + path + " opened",
                                      "attempt " + path, "already open " + path + " 2"}));

  log.lines.clear();
  TempDir dir;
  const std::string missing = dir / "missing" QX_MODULE_EXT;
  EXPECT_EQ(qx_dlopen(missing.c_str()), nullptr);
  // Expects the attempt and then one failure from each of two loaders; being an ASSERT, it also
  // protects the indexing below.
  ASSERT_EQ(log.lines.size(), 3u);
  // The host's message, read before the next loader replaced it.
  EXPECT_EQ(log.lines[1].rfind("qx_dlopen " + missing + " failed: " + missing + ": ", 0), 0u)
      << log.lines[1];
  EXPECT_EQ(log.lines[2], "qx_preopen " + missing + " failed: file not found");
  EXPECT_EQ(qx__get_last_error(), qx__error_string(QX_ERROR_FILE_NOT_FOUND));
}

TEST_F(OpenObserver, TellsTheDescriptorItsValuesAndItsDependencies) {
  TempDir dir;
  const std::string module = dir.copy(fixture("fixture_a"), "libtop" QX_MODULE_EXT);
  // The dependency is deliberately one that cannot be found: -lnowhere is reported as libnowhere,
  // its failure is logged, and the module still opens.
  const std::string descriptor =
      dir.write("libtop" QX_DESCRIPTOR_EXT, "dlname='libtop" QX_MODULE_EXT "'\nlibdir='" +
                                                dir.path() + "'\ndependency_libs=' -lnowhere'\n");
  Log log;
  watch(&log.observer);
  ASSERT_NE(qx_dlopen(descriptor.c_str()), nullptr);
  const std::vector<std::string> expected = {
      "attempt " + descriptor,
      "descriptor " + dir.path() + " libtop" QX_DESCRIPTOR_EXT " found",
      "read ok libtop" QX_MODULE_EXT "  -lnowhere",
      "dependency libnowhere",
  };
  // Four opening lines plus two closing ones make at least six. Whatever is logged between them,
  // while the dependency is being searched for, is left unchecked.
  ASSERT_GE(log.lines.size(), expected.size() + 2);
  EXPECT_EQ(std::vector<std::string>(log.lines.begin(), log.lines.begin() + 4), expected);
  EXPECT_EQ(log.lines[log.lines.size() - 2], "dependency libnowhere failed: file not found");
  // The module's own loader answers last, after the dependency has been given up.
  EXPECT_EQ(log.lines.back(), "qx_dlopen " + module + " opened");
}

} // namespace
