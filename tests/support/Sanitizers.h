// Whether the tests are built with AddressSanitizer or ThreadSanitizer, as
// GCC tells it (__SANITIZE_ADDRESS__, __SANITIZE_THREAD__) or clang
// (__has_feature): ZO_TEST_SANITIZED is 1 then, else 0. Their allocators
// abort where the plain one returns null, they report faults on standard
// error, and they reserve address space of their own.
#pragma once

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ZO_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define ZO_TEST_SANITIZED 1
#endif
#endif
#ifndef ZO_TEST_SANITIZED
#define ZO_TEST_SANITIZED 0
#endif
