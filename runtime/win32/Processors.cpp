/*
 * Counts the processors this process may run on from its affinity mask, and falls back to one.
 */
#include "runtime/Processors.h"

#include <windows.h>

#include <bit>

namespace zoimage {

std::int32_t AvailableProcessors() {
  DWORD_PTR process = 0, system = 0;
  if (!::GetProcessAffinityMask(::GetCurrentProcess(), &process, &system)) return 1;
  const int n = std::popcount(static_cast<std::uint64_t>(process));
  return n > 0 ? n : 1;
}

}  // namespace zoimage
