// Assertions for caller misuse. They stay on in every build type: a release
// build must not turn a broken precondition into undefined behaviour.
#pragma once

namespace vemi {
[[noreturn]] void assertion_failed(const char *text, const char *file, int line) noexcept;
}

// Stops the process with the expression text, the source file and the line.
#define VEMI_ASSERT(expr)                                                                          \
  ((expr) ? static_cast<void>(0) : ::vemi::assertion_failed(#expr, __FILE__, __LINE__))
// The same, with a text of its own where the expression reads badly.
#define VEMI_ASSERT_TEXT(expr, text)                                                               \
  ((expr) ? static_cast<void>(0) : ::vemi::assertion_failed(text, __FILE__, __LINE__))
