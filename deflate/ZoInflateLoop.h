// The inflater's fast loop: the symbols of one block, decoded while the input
// holds at least 8 more bytes and the room at least one more longest match.
// The block headers, the last symbols of the input and of the room, and the
// checks of a whole stream are TInflater's.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zoimage {

// The bits of the stream not yet used: Bits holds Count of them, lowest
// first; the bits above Count are zeros or the stream's next bits.
struct TInflateBits {
  const std::uint8_t* In;  // the next byte not yet in Bits
  std::uint64_t Bits;
  unsigned Count;
};

inline std::uint64_t LoadLittle64(const std::uint8_t* p) {
  return std::uint64_t{p[0]} | std::uint64_t{p[1]} << 8 | std::uint64_t{p[2]} << 16 |
         std::uint64_t{p[3]} << 24 | std::uint64_t{p[4]} << 32 | std::uint64_t{p[5]} << 40 |
         std::uint64_t{p[6]} << 48 | std::uint64_t{p[7]} << 56;
}

// Tops Bits up to 56 bits or more without a branch.
// IN: the 8 bytes at In are the stream's.
inline void RefillBits(TInflateBits& b) {
  b.Bits |= LoadLittle64(b.In) << b.Count;
  b.In += (63 - b.Count) >> 3;
  b.Count |= 56;
}

inline void DropBits(TInflateBits& b, unsigned n) {
  b.Bits >>= n;
  b.Count -= n;
}

// The instruction sets of the fast loop.
enum class TInflatePath : std::uint8_t { Portable, SSE2, AVX2 };

struct TInflateLoop {
  TInflateBits Bits;
  const std::uint8_t* InLimit;  // the loop refills only from In <= InLimit
  std::uint8_t* Out;
  std::uint8_t* OutLimit;      // the loop starts a symbol only at Out <= OutLimit
  const std::uint8_t* Origin;  // the first byte a match may copy
  const std::uint32_t* Literals;
  const std::uint32_t* Distances;
};

enum class TInflateLoopStop : std::uint8_t {
  Bounds,      // the input or the room ran short: the careful path goes on
  EndOfBlock,  // the block's end-of-block codeword was dropped
  Refused,     // an invalid codeword or a distance beyond the bytes made
};

// Decodes symbols until it stops. A match may write up to 31 bytes past its
// end (and so past OutLimit + DeflateMaxMatch); no byte before Out
// changes, and Out passes only over the true bytes of the stream.
// The loops themselves are the inflaters' own (ZoInflateKernels.h).
using TInflateLoopFunction = TInflateLoopStop (*)(TInflateLoop&);

}  // namespace zoimage
