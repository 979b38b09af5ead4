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
#endif

// The fastest loop the processor runs (TInflater::BestPath's).
TInflateLoopFunction BestInflateLoop();

}  // namespace zoimage
