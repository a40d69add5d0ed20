// The last-error message: the built-in table, registered messages, setting by
// code and clearing.
#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstring>

#include "vemi.h"
#include "vemi_test.hpp"

namespace {

struct BuiltIn {
  int code;
  const char *text;
};

constexpr BuiltIn built_in[] = {
    {QX_ERROR_UNKNOWN, "unknown error"},
    {QX_ERROR_DLOPEN_NOT_SUPPORTED, "dlopen support not available"},
    {QX_ERROR_INVALID_LOADER, "invalid loader"},
    {QX_ERROR_INIT_LOADER, "loader initialization failed"},
    {QX_ERROR_REMOVE_LOADER, "loader removal failed"},
    {QX_ERROR_FILE_NOT_FOUND, "file not found"},
    {QX_ERROR_DEPLIB_NOT_FOUND, "dependency library not found"},
    {QX_ERROR_NO_SYMBOLS, "no symbols defined"},
    {QX_ERROR_CANNOT_OPEN, "can't open the module"},
    {QX_ERROR_CANNOT_CLOSE, "can't close the module"},
    {QX_ERROR_SYMBOL_NOT_FOUND, "symbol not found"},
    {QX_ERROR_NO_MEMORY, "not enough memory"},
    {QX_ERROR_INVALID_HANDLE, "invalid module handle"},
    {QX_ERROR_BUFFER_OVERFLOW, "internal buffer overflow"},
    {QX_ERROR_INVALID_ERRORCODE, "invalid errorcode"},
    {QX_ERROR_SHUTDOWN, "library already shutdown"},
    {QX_ERROR_CLOSE_RESIDENT_MODULE, "can't close resident module"},
    {QX_ERROR_CODE_WITHDRAWN, "internal error (code withdrawn)"},
    {QX_ERROR_INVALID_POSITION, "invalid search path insert position"},
    {QX_ERROR_CONFLICTING_FLAGS, "symbol visibility can be global or local"},
};
static_assert(QX_ERROR_MAX == 20);
static_assert(sizeof built_in / sizeof built_in[0] == QX_ERROR_MAX);

using vemi_test::take_error;

TEST(ErrorTable, EveryCodeHasItsTextAndCanBeSet) {
  for (int i = 0; i < QX_ERROR_MAX; ++i) {
    const BuiltIn &e = built_in[i];
    SCOPED_TRACE(e.text);
    ASSERT_EQ(e.code, i);
    const char *text = qx__error_string(e.code);
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, e.text);
    EXPECT_LE(std::strlen(text), 41u);
    // One address per code, so that callers may compare messages by pointer.
    EXPECT_EQ(qx__error_string(e.code), text);
    // Looking a message up leaves the last error alone.
    EXPECT_EQ(qx__get_last_error(), nullptr);

    // Every built-in code is settable, including those the library never
    // raises itself (1, 6, 9, 17) and "invalid errorcode" (14), which is then
    // pending although the call succeeds.
    EXPECT_EQ(qx_dlseterror(e.code), 0);
    EXPECT_EQ(qx_dlerror(), text);
  }
}

TEST(ErrorTable, DistinctCodesHaveDistinctAddresses) {
  for (int i = 0; i < QX_ERROR_MAX; ++i)
    for (int j = i + 1; j < QX_ERROR_MAX; ++j)
      EXPECT_NE(qx__error_string(i), qx__error_string(j)) << i << " and " << j;
}

TEST(LastError, DlerrorReturnsThePendingMessageOnce) {
  ASSERT_EQ(qx_dlseterror(QX_ERROR_FILE_NOT_FOUND), 0);
  EXPECT_EQ(qx__get_last_error(), qx__error_string(QX_ERROR_FILE_NOT_FOUND));
  // Reading without clearing leaves it pending.
  EXPECT_EQ(qx__get_last_error(), qx__error_string(QX_ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(qx_dlerror(), qx__error_string(QX_ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(qx_dlerror(), nullptr);
  EXPECT_EQ(qx__get_last_error(), nullptr);
}

TEST(LastError, SetLastErrorStoresThePointerItselfAndNullClears) {
  static const char own[] = "a message of the caller's";
  EXPECT_EQ(qx__set_last_error(own), own);
  EXPECT_EQ(qx__get_last_error(), own);

  EXPECT_EQ(qx__set_last_error(nullptr), nullptr);
  EXPECT_EQ(qx__get_last_error(), nullptr);
  EXPECT_EQ(qx_dlerror(), nullptr);
}

TEST(SetError, CodesOutsideTheValidRangeAreInvalid) {
  // With nothing registered, 20 is the first code past the end.
  for (int code : {-1, INT_MIN, int{QX_ERROR_MAX}, QX_ERROR_MAX + 1, INT_MAX}) {
    SCOPED_TRACE(code);
    qx__set_last_error(qx__error_string(QX_ERROR_SHUTDOWN));
    EXPECT_EQ(qx_dlseterror(code), 1);
    // The invalid-code message replaces whatever was pending.
    EXPECT_EQ(qx_dlerror(), qx__error_string(QX_ERROR_INVALID_ERRORCODE));
  }
}

TEST(SetError, RegisteredMessagesTakeCodesFromTwentyByPointer) {
  static const char first[] = "first registered message";
  static const char second[] = "second registered message";
  ASSERT_EQ(qx_dladderror(first), 20);
  ASSERT_EQ(qx_dladderror(second), 21);
  // Registering leaves the last error alone.
  EXPECT_EQ(qx__get_last_error(), nullptr);

  EXPECT_EQ(qx_dlseterror(20), 0);
  EXPECT_EQ(qx_dlerror(), first); // the very pointer, not a copy
  EXPECT_EQ(qx_dlseterror(21), 0);
  EXPECT_EQ(qx_dlerror(), second);

  // The built-in codes below them are unaffected.
  EXPECT_EQ(qx_dlseterror(QX_ERROR_CONFLICTING_FLAGS), 0);
  EXPECT_EQ(take_error(), "symbol visibility can be global or local");

  // The next code is still unassigned.
  EXPECT_EQ(qx_dlseterror(22), 1);
  EXPECT_EQ(qx_dlerror(), qx__error_string(QX_ERROR_INVALID_ERRORCODE));
}

TEST(SetError, TheSameTextRegisteredTwiceGetsTwoCodes) {
  static const char text[] = "registered twice";
  EXPECT_EQ(qx_dladderror(text), 20);
  EXPECT_EQ(qx_dladderror(text), 21);
  EXPECT_EQ(qx_dlseterror(21), 0);
  EXPECT_EQ(qx_dlerror(), text);
}

TEST(SetError, ManyRegistrationsKeepEveryPointer) {
  // Enough to make the message array grow (and move) several times.
  static char texts[200][16];
  for (int i = 0; i < 200; ++i) {
    std::snprintf(texts[i], sizeof texts[i], "message %d", i);
    ASSERT_EQ(qx_dladderror(texts[i]), 20 + i);
  }
  for (int i = 0; i < 200; ++i) {
    ASSERT_EQ(qx_dlseterror(20 + i), 0);
    EXPECT_EQ(qx_dlerror(), texts[i]);
  }
  EXPECT_EQ(qx_dlseterror(220), 1);
}

} // namespace
