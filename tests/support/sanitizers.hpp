// Which sanitizer a test is built with, for the few tests that ask its
// runtime or leave something to it: VEMI_TEST_ASAN (AddressSanitizer, with
// its leak checker) and VEMI_TEST_TSAN (ThreadSanitizer), as g++ and clang
// each tell it.
#pragma once

#if defined(__SANITIZE_ADDRESS__)
#define VEMI_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VEMI_TEST_ASAN 1
#endif
#endif

#if defined(__SANITIZE_THREAD__)
#define VEMI_TEST_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VEMI_TEST_TSAN 1
#endif
#endif
