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

// VEMI_ALIAS("target"): the function declared is a second name of the
// definition of `target`, in this translation unit. GCC wants the alias to
// say what it infers of the target, that it throws nothing; clang would read
// that as a promise not to throw, which the public declaration does not make.
// (MSVC has no aliases: a module-definition file can export one entry point
// under two names.)
#if defined(__clang__)
#define VEMI_ALIAS(target) __attribute__((alias(target)))
#elif defined(__GNUC__)
#define VEMI_ALIAS(target) __attribute__((alias(target), nothrow))
#endif
