// The processors this process may run on, and work spread over them.
#pragma once

#include <cstdint>
#include <functional>

namespace zoimage {

// The processors in the process's affinity mask; at least 1.
std::int32_t AvailableProcessors();

// Runs task(i) for every i in 0 .. count - 1 on up to threads threads, the
// calling thread among them, taking indices in increasing order as threads
// come free. The first failure a task raises is raised again here once every
// thread has stopped; tasks not yet begun by then are skipped. A thread that
// cannot be started leaves its share to the others.
void RunParallel(std::int32_t count, std::int32_t threads,
                 const std::function<void(std::int32_t)>& task);

}  // namespace zoimage
