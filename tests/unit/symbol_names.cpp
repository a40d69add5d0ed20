// The names qx_dlsym asks a loader for, and the buffer they are built in.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/alloc_seam.hpp"
#include "linked_handle.hpp"
#include "modules/handle_record.hpp"
#include "state.hpp"
#include "vemi.h"
#include "vemi_test.hpp"

#include "sanitizers.hpp"
#ifdef VEMI_TEST_ASAN
// From the sanitizer runtime's allocator interface.
extern "C" int __sanitizer_get_ownership(const volatile void *p);
extern "C" std::size_t __sanitizer_get_allocated_size(const volatile void *p);
#endif

namespace {

// What the recording loader was asked, and the size of the block each name
// lay in (0 when it was not a heap block).
struct Recorder {
  std::vector<std::string> asked;
  std::vector<std::size_t> block_size;
  std::string present = "<none>"; // the one name that resolves
};
Recorder recorder;
int found_object;

std::size_t heap_block_size(const void *p) {
#ifdef VEMI_TEST_ASAN
  return __sanitizer_get_ownership(p) ? __sanitizer_get_allocated_size(p) : 0;
#else
  (void)p;
  return 0; // unknown: only ASan builds check the size
#endif
}

void *record_sym(qx_user_data data, qx_module, const char *name) {
  auto *r = static_cast<Recorder *>(data);
  r->asked.emplace_back(name);
  r->block_size.push_back(heap_block_size(name));
  if (r->present == name)
    return &found_object;
  qx__set_last_error("recorder: no such name");
  return nullptr;
}
qx_module record_open(qx_user_data, const char *, qx_dladvise *) { return nullptr; }
int record_close(qx_user_data, qx_module) { return 0; }

class SymbolNames : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_EQ(qx_dlinit(), 0);
    vemi_test::allocate_thread_storage();
    recorder = Recorder{};
    // The registry keeps the record until shutdown, which frees it.
    auto *vt = static_cast<qx_dlvtable *>(qx__zalloc(sizeof(qx_dlvtable)));
    vt->name = "recorder";
    vt->module_open = record_open;
    vt->module_close = record_close;
    vt->find_sym = record_sym;
    vt->loader_data = &recorder;
    vt->priority = QX_DLLOADER_APPEND;
    ASSERT_EQ(qx_dlloader_add(vt), 0);
    loader_ = vt;
    qx_dlerror();
  }
  void TearDown() override { EXPECT_EQ(qx_dlexit(), 0); }

  // A handle built by hand: the loader, a module name (null for none).
  qx_dlhandle handle(const char *module_name, const char *sym_prefix = nullptr) {
    loader_->sym_prefix = sym_prefix;
    qx_dlhandle h{};
    h.vtable = loader_;
    h.info.name = const_cast<char *>(module_name);
    return h;
  }
  qx_dlvtable *loader_ = nullptr;
};

using names = std::vector<std::string>;

TEST_F(SymbolNames, ModuleLocalFormFirstThenThePlainOne) {
  const struct {
    const char *module_name, *prefix, *symbol;
    names asked;
  } cases[] = {
      {"libfoo", nullptr, "bar", {"libfoo_QXX_bar", "bar"}},
      {"libfoo", "_", "bar", {"_libfoo_QXX_bar", "_bar"}},
      {"libfoo", "", "bar", {"libfoo_QXX_bar", "bar"}},
      {"", nullptr, "bar", {"_QXX_bar", "bar"}},
      {"", "pre", "bar", {"pre_QXX_bar", "prebar"}},
      {nullptr, nullptr, "bar", {"bar"}},
      {nullptr, "_", "bar", {"_bar"}},
      {"libfoo", nullptr, "", {"libfoo_QXX_", ""}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(::testing::Message() << (c.module_name ? c.module_name : "<null>") << " / "
                                      << (c.prefix ? c.prefix : "<null>") << " / " << c.symbol);
    recorder.asked.clear();
    qx_dlhandle h = handle(c.module_name, c.prefix);
    vemi_test::Linked linked(&h);
    EXPECT_EQ(qx_dlsym(&h, c.symbol), nullptr);
    EXPECT_EQ(recorder.asked, c.asked);
    // The failure reported is the plain attempt's.
    EXPECT_STREQ(qx_dlerror(), "recorder: no such name");
  }
}

TEST_F(SymbolNames, FoundModuleLocalNameEndsTheLookup) {
  recorder.present = "_libfoo_QXX_bar";
  qx_dlhandle h = handle("libfoo", "_");
  vemi_test::Linked linked(&h);
  EXPECT_EQ(qx_dlsym(&h, "bar"), &found_object);
  EXPECT_EQ(recorder.asked, names{"_libfoo_QXX_bar"});
  EXPECT_EQ(qx_dlerror(), nullptr);
}

TEST_F(SymbolNames, PlainNameFoundAfterAMissRestoresThePendingError) {
  recorder.present = "bar";
  qx_dlhandle h = handle("libfoo");
  vemi_test::Linked linked(&h);
  ASSERT_EQ(qx_dlseterror(QX_ERROR_CANNOT_OPEN), 0);
  EXPECT_EQ(qx_dlsym(&h, "bar"), &found_object);
  EXPECT_EQ(recorder.asked, (names{"libfoo_QXX_bar", "bar"}));
  EXPECT_EQ(qx_dlerror(), qx__error_string(QX_ERROR_CANNOT_OPEN));
}

// L = symbol + prefix + module name + 5. Up to 127 the names are built in
// the call's own 128 bytes; from 128 on in one heap block of L + 1 bytes,
// shared by both attempts.
TEST_F(SymbolNames, NamesUpTo127BytesNeedNoAllocation) {
  const std::string module_name = "mod";
  for (const char *prefix : {static_cast<const char *>(nullptr), "__"}) {
    const std::size_t prefix_length = prefix != nullptr ? std::strlen(prefix) : 0;
    for (std::size_t L : {126u, 127u, 128u, 129u, 300u}) {
      SCOPED_TRACE(::testing::Message() << "L = " << L << ", prefix " << prefix_length);
      const std::string symbol(L - 5 - module_name.size() - prefix_length, 's');
      recorder.asked.clear();
      recorder.block_size.clear();
      qx_dlhandle h = handle(module_name.c_str(), prefix);
      vemi_test::Linked linked(&h);
      const unsigned long before = vemi::seam::count();
      EXPECT_EQ(qx_dlsym(&h, symbol.c_str()), nullptr);
      const unsigned long allocations = vemi::seam::count() - before;
      ASSERT_EQ(recorder.asked.size(), 2u);
      EXPECT_EQ(recorder.asked[0].size(), L);
      EXPECT_EQ(recorder.asked[1].size(), L - 5 - module_name.size());
      EXPECT_EQ(allocations, L <= 127 ? 0u : 1u);
#ifdef VEMI_TEST_ASAN
      for (std::size_t size : recorder.block_size)
        EXPECT_EQ(size, L <= 127 ? 0u : L + 1);
#endif
    }
  }
}

TEST_F(SymbolNames, HandleWithoutModuleNameStillSizesTheBufferWithTheInfix) {
  // Without a module name the plain form alone is asked for, but the buffer
  // is still chosen for the module-local length: 123 + 5 = 128 allocates.
  qx_dlhandle h = handle(nullptr);
  vemi_test::Linked linked(&h);
  for (std::size_t symbol_length : {122u, 123u}) {
    SCOPED_TRACE(symbol_length);
    recorder.asked.clear();
    const unsigned long before = vemi::seam::count();
    EXPECT_EQ(qx_dlsym(&h, std::string(symbol_length, 's').c_str()), nullptr);
    EXPECT_EQ(vemi::seam::count() - before, symbol_length + 5 <= 127 ? 0u : 1u);
    EXPECT_EQ(recorder.asked, names{std::string(symbol_length, 's')});
  }
}

} // namespace
