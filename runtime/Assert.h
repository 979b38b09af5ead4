// Invariants stated in the code. ZO_ASSERT(condition, why) says what must
// hold at that point and why it does. Builds that define ZO_CHECKED (the
// sanitizer and fuzz builds) test the condition and, when it does not hold,
// write why with the file and line to standard error and abort: a broken
// invariant is a fault of ours, never a failure for the report. Every other
// build neither tests nor evaluates the condition.
#pragma once

#if defined(ZO_CHECKED) && ZO_CHECKED

namespace zoimage {

[[noreturn]] void AssertionFailed(const char* condition, const char* why, const char* file,
                                  int line);

}  // namespace zoimage

#define ZO_ASSERT(condition, why)     \
  ((condition) ? static_cast<void>(0) \
               : ::zoimage::AssertionFailed(#condition, why, __FILE__, __LINE__))

#else

// Unevaluated, but its names still count as used.
#define ZO_ASSERT(condition, why) static_cast<void>(sizeof(!(condition)))

#endif
