// Whether the tests are built with AddressSanitizer, as GCC tells it
// (__SANITIZE_ADDRESS__) or clang (__has_feature): ZO_TEST_ASAN is 1 then,
// else 0. Its allocator aborts where the plain one returns null, it reports
// faults on standard error, and it reserves address space of its own.
#pragma once

#if defined(__SANITIZE_ADDRESS__)
#define ZO_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZO_TEST_ASAN 1
#endif
#endif
#ifndef ZO_TEST_ASAN
#define ZO_TEST_ASAN 0
#endif
