#include "runtime/Processors.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "runtime/Exceptions.h"

using namespace zoimage;

TEST(RunParallel, RunsEveryTaskOnceWhateverTheThreadCount) {
  for (const std::int32_t threads : {1, 2, 3, 8, 64}) {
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

TEST(RunParallel, OneThreadIsTheCallerAlone) {
  const std::thread::id caller = std::this_thread::get_id();
  std::vector<std::thread::id> ran(100);
  RunParallel(100, 1, [&](std::int32_t i) { ran[i] = std::this_thread::get_id(); });
  EXPECT_EQ(std::count(ran.begin(), ran.end(), caller), 100);
}

// Tasks that stay a while, so that every thread that may join does.
TEST(RunParallel, NeverRunsMoreTasksAtOnceThanThreadsAskedFor) {
  for (const std::int32_t threads : {2, 3}) {
    std::atomic<int> running{0}, most{0};
    RunParallel(40, threads, [&](std::int32_t) {
      const int now = running.fetch_add(1) + 1;
      int seen = most.load();
      while (now > seen && !most.compare_exchange_weak(seen, now)) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      running.fetch_sub(1);
    });
    EXPECT_LE(most.load(), threads);
  }
}

// A task may spread work of its own, and several threads may call at once:
// every call finishes, each task once.
TEST(RunParallel, NestedAndSimultaneousCallsFinish) {
  std::vector<std::atomic<int>> runs(4 * 50 * 30);
  std::vector<std::thread> callers;
  for (int k = 0; k < 4; ++k) {
    callers.emplace_back([&, k] {
      RunParallel(50, 8, [&](std::int32_t i) {
        RunParallel(30, 3, [&](std::int32_t j) { runs[(k * 50 + i) * 30 + j].fetch_add(1); });
      });
    });
  }
  for (std::thread& t : callers) t.join();
  for (const auto& r : runs) ASSERT_EQ(r.load(), 1);
}

TEST(ThreadCap, IsAtLeastOneAndBoundsEveryLimit) {
  EXPECT_GE(AvailableProcessors(), 1);
  EXPECT_EQ(ThreadLimit(0), ThreadCap());
  EXPECT_EQ(ThreadLimit(1), 1);
  EXPECT_EQ(ThreadLimit(1 << 30), ThreadCap());
}

// Tasks handed to the pool run once each, whether a worker takes them or
// Wait runs them, also tasks that hand on tasks of their own; on one thread
// every one runs on the thread that waits for it.
TEST(PoolTask, RunsEachTaskOnceOnTheWorkersOrInWait) {
  for (std::int32_t threads : {1, 2, 8}) {
    std::vector<TPoolTask> outer(20);
    std::vector<TPoolTask> inner(20);
    std::vector<std::atomic<int>> runs(40);
    std::vector<std::thread::id> ran(40);
    for (std::size_t i = 0; i < outer.size(); ++i) {
      outer[i].Set([&, i] {
        runs[i].fetch_add(1);
        ran[i] = std::this_thread::get_id();
        inner[i].Set([&, i] {
          runs[20 + i].fetch_add(1);
          ran[20 + i] = std::this_thread::get_id();
        });
        inner[i].Post(threads);
      });
      // Every third one is only set: Wait runs it.
      if (i % 3 != 0) outer[i].Post(threads);
    }
    for (std::size_t i = 0; i < outer.size(); i += 3) EXPECT_FALSE(outer[i].IsTaken());
    for (std::size_t i = 0; i < outer.size(); ++i) {
      outer[i].Wait();
      inner[i].Wait();
      EXPECT_FALSE(outer[i].IsSet());
    }
    for (const auto& r : runs) ASSERT_EQ(r.load(), 1);
    if (threads == 1) {
      for (const auto& id : ran) EXPECT_EQ(id, std::this_thread::get_id());
    }
    for (std::size_t i = 0; i < outer.size(); i += 3) {
      EXPECT_EQ(ran[i], std::this_thread::get_id());
    }
  }
}

TEST(PoolTask, RaisesItsFailureInWaitOnce) {
  for (std::int32_t threads : {1, 4}) {
    TPoolTask task;
    task.Set([] { RaiseOutOfMemory(); });
    task.Post(threads);
    EXPECT_EQ(task.IsPosted(), threads > 1 && ThreadCap() > 1);
    EXPECT_THROW(task.Wait(), EOutOfMemory);
    EXPECT_FALSE(task.IsSet());
    EXPECT_NO_THROW(task.Wait());
  }
}
