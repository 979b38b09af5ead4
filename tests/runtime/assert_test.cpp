// A broken invariant stops a checked build with its reason; any other build
// does not even evaluate the condition.
#include "runtime/Assert.h"

#include <gtest/gtest.h>

namespace {

TEST(AssertTest, ABrokenInvariantStopsCheckedBuildsAndCostsNothingElsewhere) {
  int evaluated = 0;
  auto broken = [&] {
    ++evaluated;
    return false;
  };
#if defined(ZO_CHECKED) && ZO_CHECKED
  ZO_ASSERT(evaluated == 0, "nothing evaluated yet");
  EXPECT_DEATH(ZO_ASSERT(broken(), "every placed block is joined"),
               "invariant broken: every placed block is joined \\(broken\\(\\)\\)");
#else
  ZO_ASSERT(broken(), "every placed block is joined");
  EXPECT_EQ(evaluated, 0);
#endif
}

}  // namespace
