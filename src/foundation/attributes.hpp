// Attributes that the compilers spell differently.
#pragma once

// VEMI_PRINTF(format_at, values_at): the function takes a printf format in
// its parameter `format_at` (counted from 1) and the values from parameter
// `values_at` on, and the compiler checks its calls as it checks printf's.
// On MinGW-w64 the library's printf family is the C99 one
// (__USE_MINGW_ANSI_STDIO), which GCC knows as gnu_printf: plain "printf"
// there would mean msvcrt's, which lacks %zu.
#if defined(__MINGW32__) && !defined(__clang__)
#define VEMI_PRINTF(format_at, values_at) __attribute__((format(gnu_printf, format_at, values_at)))
#elif defined(__GNUC__)
#define VEMI_PRINTF(format_at, values_at) __attribute__((format(printf, format_at, values_at)))
#else
#define VEMI_PRINTF(format_at, values_at)
#endif
