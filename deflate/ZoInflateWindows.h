// Window passing and marker resolution of the parallel inflater: the
// windows go from chunk to chunk in stream order, each chunk's markers are
// then replaced by the bytes of its window, a chunk a thread. Not installed.
#pragma once

#include <cstdint>

#include "deflate/ZoInflateChunk.h"

namespace zoimage {

// The window after chunk c (Windowed), from the window before it: the last
// 32 KiB of the window and the chunk's bytes, into next (32 KiB). A marker
// into bytes before the stream's first is passed on unknown: such bytes lie
// before every known one, and ResolveChunk refuses any the chunk itself
// names.
void PassWindowOn(const TChunk& c, std::uint8_t* next);

// The marked symbols' bytes of chunk c (Windowed), in place, and the
// Adler-32 of all its bytes: the chunk is then Resolved. False for a marker
// into bytes before the stream's first.
bool ResolveChunk(TChunk& c);

}  // namespace zoimage
