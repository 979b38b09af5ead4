/*
 * Counts the CPUs the calling thread's affinity allows, at least 1.
 */
#include "runtime/Processors.h"

#include <sched.h>

namespace zoimage {

std::int32_t AvailableProcessors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // Fails where the kernel's mask outgrows cpu_set_t.
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  const int n = CPU_COUNT(&set);
  return n > 0 ? n : 1;
}

}  // namespace zoimage
