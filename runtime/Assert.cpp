#include "runtime/Assert.h"

#if defined(ZO_CHECKED) && ZO_CHECKED

#include <cstdio>
#include <cstdlib>

namespace zoimage {

// Only checked builds come here; the programs' own output stays untouched.
void AssertionFailed(const char* condition, const char* why, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: invariant broken: %s (%s)\n", file, line, why, condition);
  std::fflush(stderr);
  std::abort();
}

}  // namespace zoimage

#endif
