// The fast loop on x86-64: matches copied 16 bytes at a time (SSE2, which
// every such processor has), or 32 with AVX2, where BMI2's shifts and masks
// also take the bits apart. TInflater chooses at run time.
#include "deflate/ZoInflateKernels.h"

#if ZO_INFLATE_X86

#include <immintrin.h>

#include <cstring>

#include "deflate/ZoInflateTables.h"
#include "runtime/InstructionSets.h"

namespace zoimage {

#define ZO_INFLATE_LOOP_NAME InflateLoopSSE2
#define ZO_INFLATE_LOOP_TARGET __attribute__((target("sse2")))
#define ZO_INFLATE_CHUNK 16
#include "deflate/ZoInflateLoop.inc"

#define ZO_INFLATE_LOOP_NAME InflateLoopAVX2
#define ZO_INFLATE_LOOP_TARGET __attribute__((target("avx2,bmi2")))
#define ZO_INFLATE_CHUNK 32
#include "deflate/ZoInflateLoop.inc"

TInflateLoopFunction ChooseInflateLoopX86(TInflatePath most) {
  if (most >= TInflatePath::AVX2 && InstructionSetUsable(TInstructionSet::AVX2) &&
      __builtin_cpu_supports("bmi2")) {
    return &InflateLoopAVX2;
  }
  if (most >= TInflatePath::SSE2 && InstructionSetUsable(TInstructionSet::SSE2)) {
    return &InflateLoopSSE2;
  }
  return nullptr;
}

}  // namespace zoimage

#endif
