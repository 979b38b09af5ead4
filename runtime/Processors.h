// The processors this process may run on, and work spread over them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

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

}  // namespace zoimage
