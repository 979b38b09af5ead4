// The processors this process may run on, and work spread over them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

namespace zoimage {

// The processors in the process's affinity mask; at least 1.
std::int32_t AvailableProcessors();

// The most threads work is spread over, the calling thread among them: the
// processors available when it is first asked.
std::int32_t ThreadCap();

// The threads a setting asks for, within the cap; 0 or less asks for the cap.
std::int32_t ThreadLimit(std::int32_t asked);

// Work that only streams through memory (touching fresh pages, transposing)
// runs at the memory's speed: more threads than this gain nothing (measured:
// all 15 of a machine's processors were slower than 8).
inline constexpr std::int32_t MemoryBoundThreads = 8;

// Runs task(i) for every i in 0 .. count - 1 on up to threads threads (and
// the cap), the calling thread among them, taking indices in increasing order
// as threads come free. The other threads are the workers of one pool that
// starts with the first call that wants them and lasts as long as the
// process; with threads <= 1 every task runs on the calling thread and no
// worker starts. The first failure a task raises is raised again here once
// every thread has left the call; tasks not yet begun by then are skipped. A
// worker the system cannot start leaves its share to the others. A task may
// call RunParallel itself.
void RunParallel(std::int32_t count, std::int32_t threads,
                 const std::function<void(std::int32_t)>& task);

// Fresh pages cost a fault and a clearing each, one after the other as their
// first use writes them; this makes the pages of a block present on up to
// threads threads (and MemoryBoundThreads) side by side, by writing a zero
// into each: for a block that holds zeros or is about to be overwritten.
void TouchPages(void* block, std::size_t bytes, std::int32_t threads);

// One task handed to the same pool while the thread that hands it goes on:
// set, then posted, a worker that comes free runs it (the oldest posted
// first); Wait runs it on the calling thread where no worker has taken it
// yet, so a task waited for never waits for a worker. The states:
//   Empty  -> Set     Set
//   Set    -> Posted  Post on more than one thread (a worker may take it)
//   Set    -> Empty   Wait (run here)
//   Posted -> Empty   Wait (run here, or waited for where a worker took it)
// Post and Wait of one task are never called at the same time; a task is set
// again only after Wait. The destructor waits for a task set or posted.
class TPoolTask {
 public:
  TPoolTask();
  ~TPoolTask();
  TPoolTask(const TPoolTask&) = delete;
  TPoolTask& operator=(const TPoolTask&) = delete;

  void Set(std::function<void()> task);
  // Offers the task to the pool's workers; with threads <= 1 (or a cap of
  // 1) it stays set, no worker starts, and Wait runs it.
  void Post(std::int32_t threads);
  // Returns once the task has run; raises again what it raised.
  void Wait();
  bool IsSet() const;
  bool IsPosted() const;
  // A thread has begun it: Wait would wait for it rather than run it.
  bool IsTaken() const;

 private:
  struct TState;
  std::unique_ptr<TState> F;
};

}  // namespace zoimage
