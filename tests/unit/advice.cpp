// Advice records.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "foundation/alloc_seam.hpp"
#include "state.hpp"
#include "vemi.h"

namespace {

// Checks advice records both as a raw 32-bit flag word and through their named fields. word()
// copies the flags out as one integer, and the setters table pairs each setter with the mask it
// must add, so the tests can loop over the table. Records come from qx_dladvise_init, so the tail
// bit is part of each expected word.
std::uint32_t word(const qx_dladvise *advise) {
  static_assert(sizeof(qx_dladvise) == sizeof(std::uint32_t));
  std::uint32_t w;
  // Copying the bytes reads the record as an integer without breaking the aliasing rules, as a
  // pointer cast would.
  std::memcpy(&w, advise, sizeof w);
  return w;
}

struct Setter {
  const char *name;
  int (*set)(qx_dladvise **);
  std::uint32_t mask;
};

// qx_dladvise_init sets the tail bit: the record it makes has members after
// the flag word.
constexpr std::uint32_t tail_bit = 0x80000000u;

const Setter setters[] = {
    {"ext", qx_dladvise_ext, 0x01},
    {"resident", qx_dladvise_resident, 0x02},
    {"global", qx_dladvise_global, 0x04},
    {"local", qx_dladvise_local, 0x08},
    {"preload", qx_dladvise_preload, 0x10},
    {"now", qx_dladvise_now, 0x20},
    {"nodelete", qx_dladvise_nodelete, 0x40},
    {"noload", qx_dladvise_noload, 0x80},
    {"deepbind", qx_dladvise_deepbind, 0x100},
};

} // namespace

TEST(Advice, InitGivesAllFlagsClearButTheTailBit) {
  qx_dladvise *advise = nullptr;
  ASSERT_EQ(qx_dladvise_init(&advise), 0);
  ASSERT_NE(advise, nullptr);
  EXPECT_EQ(word(advise), tail_bit);
  EXPECT_EQ(advise->has_tail, 1u);
  EXPECT_EQ(qx_dladvise_destroy(&advise), 0);
  EXPECT_EQ(qx_dlerror(), nullptr);
}

TEST(Advice, DestroyNullsTheVariableAndToleratesNull) {
  qx_dladvise *advise = nullptr;
  ASSERT_EQ(qx_dladvise_init(&advise), 0);
  EXPECT_EQ(qx_dladvise_destroy(&advise), 0);
  EXPECT_EQ(advise, nullptr);
  EXPECT_EQ(qx_dladvise_destroy(&advise), 0);
  EXPECT_EQ(advise, nullptr);
  EXPECT_EQ(qx_dladvise_destroy(nullptr), 0);
  EXPECT_EQ(qx_dlerror(), nullptr);
}

TEST(Advice, EachSetterSetsExactlyItsBit) {
  for (const Setter &s : setters) {
    SCOPED_TRACE(s.name);
    qx_dladvise *advise = nullptr;
    ASSERT_EQ(qx_dladvise_init(&advise), 0);
    EXPECT_EQ(s.set(&advise), 0);
    // Comparing the whole word also catches a setter that touches a neighbouring bit: for "local"
    // it must be exactly 0x80000008.
    EXPECT_EQ(word(advise), s.mask | tail_bit);
    EXPECT_EQ(s.set(&advise), 0); // twice is once
    EXPECT_EQ(word(advise), s.mask | tail_bit);
    qx_dladvise_destroy(&advise);
  }
}

TEST(Advice, SettersAccumulateAndMatchTheNamedFields) {
  qx_dladvise *advise = nullptr;
  ASSERT_EQ(qx_dladvise_init(&advise), 0);
  // Grows along with the record: 0x80000001 after "ext", 0x80000003 after "resident", up to
  // 0x800001ff after "deepbind".
  std::uint32_t expected = tail_bit;
  for (const Setter &s : setters) {
    s.set(&advise);
    expected |= s.mask;
    EXPECT_EQ(word(advise), expected) << s.name;
  }
  EXPECT_EQ(advise->try_ext, 1u);
  EXPECT_EQ(advise->is_resident, 1u);
  EXPECT_EQ(advise->is_symglobal, 1u);
  EXPECT_EQ(advise->is_symlocal, 1u);
  EXPECT_EQ(advise->try_preload_only, 1u);
  EXPECT_EQ(advise->bind_now, 1u);
  EXPECT_EQ(advise->no_delete, 1u);
  EXPECT_EQ(advise->no_load, 1u);
  EXPECT_EQ(advise->deep_bind, 1u);
  qx_dladvise_destroy(&advise);
  EXPECT_EQ(qx_dlerror(), nullptr);
}

TEST(AdviceDeathTest, SettersAssertOnNullAdvice) {
  for (const Setter &s : setters) {
    SCOPED_TRACE(s.name);
    // The pattern is a regular expression, so the asterisk of the asserted condition is escaped.
    // Both halves of that condition are tried: no variable at all, then a variable holding null.
    EXPECT_DEATH(s.set(nullptr), "padvise && \\*padvise");
    qx_dladvise *none = nullptr;
    EXPECT_DEATH(s.set(&none), "padvise && \\*padvise");
  }
}

TEST(Advice, InitOutOfMemoryStoresNull) {
  vemi::state.alloc_die_hook = qx__alloc_die_callback;
  qx_dladvise *advise = reinterpret_cast<qx_dladvise *>(&advise); // anything but null
  // Only the first allocation from here on is to fail; the reset after the call ends the
  // injection.
  vemi::seam::fail_nth(1);
  EXPECT_EQ(qx_dladvise_init(&advise), 1);
  vemi::seam::reset();
  EXPECT_EQ(advise, nullptr);
  // Compares pointers, not text, so the error must be the library's own string.
  EXPECT_EQ(qx_dlerror(), qx__error_string(QX_ERROR_NO_MEMORY));
}
