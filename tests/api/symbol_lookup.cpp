// Symbol lookup in real modules: the module-local name first, then the plain one.
#include <gtest/gtest.h>

#include <string>

#include "vemi.h"
#include "vemi_test.hpp"

namespace {

using vemi_test::fixture;
using vemi_test::take_error;

using int_fn = int();

int call(void *address) { return reinterpret_cast<int_fn *>(address)(); }

class SymbolLookup : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_EQ(qx_dlinit(), 0);
    qx_dlerror();
    module_ = qx_dlopen(fixture("fixture_a").c_str());
    ASSERT_NE(module_, nullptr) << take_error();
  }
  void TearDown() override { EXPECT_EQ(qx_dlexit(), 0); }
  qx_dlhandle *module_ = nullptr;
};

TEST_F(SymbolLookup, ModuleLocalNameWinsOverThePlainName) {
  void *address = qx_dlsym(module_, "answer");
  ASSERT_NE(address, nullptr) << take_error();
  EXPECT_EQ(call(address), 42); // fixture_a_QXX_answer, not answer (1)
  EXPECT_EQ(qx_dlerror(), nullptr);
}

TEST_F(SymbolLookup, PlainNameIsFoundAndTheModuleLocalMissLeavesNoTrace) {
  for (int pending : {-1, int{QX_ERROR_CANNOT_CLOSE}}) {
    SCOPED_TRACE(pending);
    if (pending >= 0) {
      ASSERT_EQ(qx_dlseterror(pending), 0);
    }
    void *address = qx_dlsym(module_, "plain_only");
    ASSERT_NE(address, nullptr) << take_error();
    EXPECT_EQ(call(address), 7);
    EXPECT_EQ(qx_dlerror(), pending >= 0 ? qx__error_string(pending) : nullptr);
  }
}

TEST_F(SymbolLookup, ModuleNameFollowsTheFileName) {
  // A copy under another name has another module-local prefix: "answer" is
  // now the plain one.
  vemi_test::TempDir dir;
  qx_dlhandle *copy = qx_dlopen(dir.copy(fixture("fixture_a"), "other" QX_MODULE_EXT).c_str());
  ASSERT_NE(copy, nullptr) << take_error();
  void *address = qx_dlsym(copy, "answer");
  ASSERT_NE(address, nullptr);
  EXPECT_EQ(call(address), 1);
  EXPECT_EQ(qx_dlclose(copy), 0);
}

TEST_F(SymbolLookup, FailuresReportTheirReason) {
  EXPECT_EQ(qx_dlsym(nullptr, "answer"), nullptr);
  EXPECT_EQ(take_error(), "invalid module handle");
  EXPECT_EQ(qx_dlsym(module_, nullptr), nullptr);
  EXPECT_EQ(take_error(), "symbol not found");
  // Neither form exists: the host's message about the plain name is left.
  EXPECT_EQ(qx_dlsym(module_, "no_such_symbol"), nullptr);
  const std::string message = take_error();
  EXPECT_NE(message.find("no_such_symbol"), std::string::npos) << message;
  EXPECT_EQ(message.find("fixture_a_QXX_"), std::string::npos) << message;
}

} // namespace
