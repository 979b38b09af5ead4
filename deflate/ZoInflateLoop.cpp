// The fast loop on any processor: matches copied a 64-bit word at a time.
#include <cstring>

#include "deflate/ZoInflateKernels.h"
#include "deflate/ZoInflateTables.h"

namespace zoimage {

#define ZO_INFLATE_LOOP_NAME InflateLoopPortable
#define ZO_INFLATE_LOOP_TARGET
#define ZO_INFLATE_CHUNK 8
#include "deflate/ZoInflateLoop.inc"

TInflateLoopFunction ChooseInflateLoop(TInflatePath most) {
#if ZO_INFLATE_X86
  if (const TInflateLoopFunction fast = ChooseInflateLoopX86(most)) return fast;
#else
  static_cast<void>(most);
#endif
  return &InflateLoopPortable;
}

}  // namespace zoimage
