// The block finder of the parallel inflater: in a range of a zlib stream,
// the first bit where a dynamic block that is not the final one can start,
// found by trial. A quick test of the precode's lengths goes first; the
// candidates that pass it have their head read by ReadBlockHead, as every
// inflater reads it, and the symbols after it decoded and dropped.
//
// The search is bounded by the work it can save: it reads no more bits in
// heads and trials than a share of the bits of its range, and it gives up
// when candidates that passed their head fail the trial too often, as they
// do only in streams made to slow the search down. Not installed.
#pragma once

#include <cstddef>
#include <cstdint>

#include "deflate/ZoInflateChunk.h"

namespace zoimage {

// Symbols a trial decodes of the block after a candidate start.
inline constexpr unsigned BlockTrialSymbols = 32768;
// The bits a search may read for each byte of its range, and for a range
// of fewer bytes than BlockSearchLeastBytes as for that many.
inline constexpr std::uint64_t BlockSearchBitsPerByte = 4;
inline constexpr std::size_t BlockSearchLeastBytes = std::size_t{256} << 10;
// What reading a head counts for besides its bits, in bits read: about
// the time its tables take, as a trial that reads so many.
inline constexpr std::uint64_t BlockHeadWork = 2048;
// The candidates that may fail their trial after their head passed.
inline constexpr std::uint32_t MostFailedTrials = 16;

struct TBlockSearch {
  std::uint64_t Start = NoStart;  // the bit found; NoStart: none
  std::uint64_t Work = 0;         // bits read in heads and trials, heads' tables counted
  std::uint32_t FailedTrials = 0;
  bool GaveUp = false;  // out of work or of failures before the range's end
};

// The first bit in [8 * from, 8 * to) of stream (size bytes) where a
// dynamic block that is not the final one can start: a head within zlib's
// bounds with a complete precode, codes zlib takes, and a plausible decode
// after it, or where the search stopped.
TBlockSearch FindBlockStart(const std::uint8_t* stream, std::size_t size, std::size_t from,
                            std::size_t to);

}  // namespace zoimage
