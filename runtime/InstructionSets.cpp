// The switch read from the environment once, and the processor's sets.
#include "runtime/InstructionSets.h"

#include <cstdlib>
#include <cstring>

namespace zoimage {

// Two conditions decide whether a set may be used: a process-wide ceiling and what the processor
// reports. The ceiling is worked out on the first call and kept in a static, so later changes to
// the environment have no effect; an unknown name leaves it at AVX2.
TInstructionSet MostInstructionSet() {
  static const TInstructionSet most = [] {
    struct TName {
      const char* Name;
      TInstructionSet Set;
    };
    static constexpr TName Names[] = {
        {"portable", TInstructionSet::Portable}, {"sse2", TInstructionSet::SSE2},
        {"ssse3", TInstructionSet::SSSE3},       {"sse4.1", TInstructionSet::SSE41},
        {"avx2", TInstructionSet::AVX2},
    };
    const char* asked = std::getenv("ZO_INSTRUCTION_SETS");
    if (asked != nullptr) {
      for (const TName& n : Names) {
        if (std::strcmp(asked, n.Name) == 0) return n.Set;
      }
    }
    return TInstructionSet::AVX2;
  }();
  return most;
}

bool InstructionSetUsable(TInstructionSet set) {
  // Relies on the enum's order: with "ssse3" asked for, SSE41 and AVX2 are refused whatever the
  // processor has.
  if (set > MostInstructionSet()) return false;
  if (set == TInstructionSet::Portable) return true;
#if defined(__x86_64__) || defined(__i386__)
  __builtin_cpu_init();
  switch (set) {
    case TInstructionSet::SSE2:
      return __builtin_cpu_supports("sse2");
    case TInstructionSet::SSSE3:
      return __builtin_cpu_supports("ssse3");
    case TInstructionSet::SSE41:
      return __builtin_cpu_supports("sse4.1");
    case TInstructionSet::AVX2:
      return __builtin_cpu_supports("avx2");
    case TInstructionSet::Portable:
      break;
  }
#endif
  // On other architectures every set but Portable ends here.
  return false;
}

}  // namespace zoimage
