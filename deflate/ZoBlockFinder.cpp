// FindBlockStart: candidates by mask, the precode's Kraft sum, the head,
// then a trial decode, within a budget of work.
#include "deflate/ZoBlockFinder.h"

#include <algorithm>
#include <array>
#include <new>

#include "deflate/ZoInflateHeader.h"

namespace zoimage {

namespace {

using E = TInflateEntry;

// The symbols of a block after a candidate start, decoded and dropped:
// false where a stream could not go on so.
bool TrialDecode(TInflateBitReader& r, const TBlockHead& block, TInflateCodes& codes) {
  for (unsigned n = 0; n < BlockTrialSymbols; ++n) {
    r.Refill();
    const std::uint32_t e = InflateLookup(r.B, block.Literals, InflateLiteralMask);
    if (e & E::Invalid) return false;
    DropBits(r.B, E::Drop(e));
    if (r.Overrun()) return false;
    if (e & E::EndOfBlock) {
      // A plausible block follows, or the trailer.
      TBlockHead next;
      return ReadBlockHead(r, next, codes, TLiteralEntries::Single) != TBlockHeadVerdict::Refused;
    }
    if (e & E::Literal) continue;
    const std::uint32_t d = InflateLookup(r.B, block.Distances, InflateDistanceMask);
    if (d & E::Invalid) return false;
    DropBits(r.B, E::Drop(d));
    if (r.Overrun()) return false;
  }
  return true;
}

}  // namespace

TBlockSearch FindBlockStart(const std::uint8_t* stream, std::size_t size, std::size_t from,
                            std::size_t to) {
  // The Kraft sums of two precode lengths side by side, in 128ths.
  static const auto pairSums = [] {
    std::array<std::uint8_t, 64> sums{};
    for (unsigned v = 0; v < 64; ++v) {
      for (unsigned n : {v & 7, v >> 3})
        sums[v] = static_cast<std::uint8_t>(sums[v] + (n != 0 ? 128u >> n : 0));
    }
    return sums;
  }();
  TBlockSearch search;
  const std::uint64_t budget =
      BlockSearchBitsPerByte * std::max(to > from ? to - from : 0, BlockSearchLeastBytes);
  const std::unique_ptr<TInflateCodes> codes(new (std::nothrow) TInflateCodes);
  const std::unique_ptr<TInflateCodes> nextCodes(new (std::nothrow) TInflateCodes);
  if (codes == nullptr || nextCodes == nullptr) {
    search.GaveUp = true;
    return search;
  }
  const std::size_t last = std::min(to, size >= 16 ? size - 16 : 0);
  for (std::size_t byte = from; byte < last; ++byte) {
    const std::uint64_t w = LoadLittle64(stream + byte);
    // Bit k of the mask: a header at bit k of this byte is not final, is
    // dynamic, and has at most 286 and 30 codes (neither 30 nor 31 in its
    // five-bit counts, whose top four bits are then not all ones).
    std::uint64_t candidates = ~w & ~(w >> 1) & (w >> 2) &
                               ~((w >> 4) & (w >> 5) & (w >> 6) & (w >> 7)) &
                               ~((w >> 9) & (w >> 10) & (w >> 11) & (w >> 12)) & 0xFF;
    while (candidates != 0) {
      const unsigned shift = static_cast<unsigned>(__builtin_ctzll(candidates));
      candidates &= candidates - 1;
      const std::uint64_t bit = std::uint64_t{byte} * 8 + shift;
      const unsigned precodes = static_cast<unsigned>((w >> (shift + 13)) & 15) + 4;
      const std::uint64_t at = bit + 17;
      std::uint64_t lengths = LoadLittle64(stream + at / 8) >> (at % 8);
      // An odd count's last pair holds a length of zero.
      lengths &= (std::uint64_t{1} << (3 * precodes)) - 1;
      unsigned kraft = 0;
      for (unsigned i = 0; i < precodes && kraft <= 128; i += 2, lengths >>= 6) {
        kraft += pairSums[lengths & 63];
      }
      if (kraft != 128) continue;
      if (search.Work > budget || search.FailedTrials > MostFailedTrials) {
        search.GaveUp = true;
        return search;
      }
      TInflateBitReader r(stream, size, bit);
      TBlockHead block;
      const TBlockHeadVerdict verdict = ReadBlockHead(r, block, *codes, TLiteralEntries::Single);
      // A head that fails late may have built its tables.
      search.Work += r.Position() - bit + BlockHeadWork;
      if (verdict != TBlockHeadVerdict::Codes) continue;
      const std::uint64_t trialFrom = r.Position();
      const bool plausible = TrialDecode(r, block, *nextCodes);
      search.Work += r.Position() - trialFrom;
      if (plausible) {
        search.Start = bit;
        return search;
      }
      ++search.FailedTrials;
    }
  }
  return search;
}

}  // namespace zoimage
