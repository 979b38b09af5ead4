// The fast loops behind TInflateLoopFunction, one per instruction set
// (ZoInflateLoop.inc, compiled once per set; the portable one is the
// reference), which TInflater and the parallel inflater choose between at
// run time. Not installed: a caller reaches them only through the inflaters.
#pragma once

#include "deflate/ZoInflateLoop.h"

namespace zoimage {

TInflateLoopStop InflateLoopPortable(TInflateLoop& loop);
#if defined(__x86_64__)
#define ZO_INFLATE_X86 1
TInflateLoopStop InflateLoopSSE2(TInflateLoop& loop);
TInflateLoopStop InflateLoopAVX2(TInflateLoop& loop);
// The fastest x86 loop up to most that the processor runs and the switch
// allows (runtime/InstructionSets.h), or null.
TInflateLoopFunction ChooseInflateLoopX86(TInflatePath most);
#endif

// The loop up to most that the processor runs and the switch allows, the
// portable one where there is no other.
TInflateLoopFunction ChooseInflateLoop(TInflatePath most = TInflatePath::AVX2);

}  // namespace zoimage
