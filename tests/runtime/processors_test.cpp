#include "runtime/Processors.h"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "runtime/Exceptions.h"

using namespace zoimage;

TEST(RunParallel, RunsEveryTaskOnceWhateverTheThreadCount) {
  for (const std::int32_t threads : {1, 2, 7, 64}) {
    std::vector<std::atomic<int>> runs(1000);
    RunParallel(1000, threads, [&](std::int32_t i) { runs[i].fetch_add(1); });
    for (const auto& r : runs) ASSERT_EQ(r.load(), 1) << threads << " threads";
  }
  RunParallel(0, 4, [](std::int32_t) { FAIL(); });
}

TEST(RunParallel, RaisesTheFirstFailureOnTheCallingThread) {
  for (std::int32_t threads : {1, 4}) {
    std::atomic<int> started{0};
    try {
      RunParallel(10000, threads, [&](std::int32_t i) {
        started.fetch_add(1);
        if (i == 3) RaiseOutOfMemory();
      });
      ADD_FAILURE() << "no failure with " << threads << " threads";
    } catch (const EOutOfMemory& e) {
      EXPECT_EQ(e.Message(), "Out of memory");
    }
    // How many other threads began meanwhile depends on the scheduler; alone,
    // the caller stops right after the failing task.
    if (threads == 1) {
      EXPECT_EQ(started.load(), 4);
    }
  }
}

TEST(AvailableProcessors, IsAtLeastOne) { EXPECT_GE(AvailableProcessors(), 1); }
