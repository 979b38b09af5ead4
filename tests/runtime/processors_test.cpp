#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "runtime/Exceptions.h"
#include "runtime/Processors.h"

TEST(RunParallel, RunsEveryTaskOnceWhateverTheThreadCount) {
  for (const std::int32_t threads : {1, 2, 7, 64}) {
    std::vector<std::atomic<int>> runs(1000);
    RunParallel(1000, threads, [&](std::int32_t i) { runs[i].fetch_add(1); });
    for (const auto& r : runs) ASSERT_EQ(r.load(), 1) << threads << " threads";
  }
  RunParallel(0, 4, [](std::int32_t) { FAIL(); });
}

TEST(RunParallel, RaisesTheFirstFailureOnTheCallingThread) {
  std::atomic<int> started{0};
  try {
    RunParallel(10000, 4, [&](std::int32_t i) {
      started.fetch_add(1);
      if (i == 3) RaiseOutOfMemory();
    });
    FAIL() << "no failure";
  } catch (const EOutOfMemory& e) {
    EXPECT_EQ(e.Message(), "Out of memory");
  }
  EXPECT_LT(started.load(), 10000);
}

TEST(AvailableProcessors, IsAtLeastOne) { EXPECT_GE(AvailableProcessors(), 1); }
