// Block heads: the stored head, the fixed codes, and a dynamic head's
// counts, precode and runs of code lengths.
#include "deflate/ZoInflateHeader.h"

#include <cstring>

namespace zoimage {

bool ZlibHeaderAccepted(std::uint8_t method, std::uint8_t flags) {
  if ((std::uint32_t{method} << 8 | flags) % 31 != 0) return false;
  if ((method & 15) != 8) return false;
  if ((method >> 4) > 7) return false;  // a window above 32 KiB
  return (flags & 0x20) == 0;           // a preset dictionary
}

namespace {

// The code lengths of a dynamic block's two codes, and the tables made of
// them.
TBlockHeadVerdict ReadDynamicHead(TInflateBitReader& r, TBlockHead& head, TInflateCodes& codes,
                                  TLiteralEntries entries) {
  using E = TInflateEntry;
  const unsigned literals = r.Take(5) + 257;
  const unsigned distances = r.Take(5) + 1;
  const unsigned precodes = r.Take(4) + 4;
  if (literals > DeflateLiteralCodes || distances > DeflateDistanceCodes) {
    return TBlockHeadVerdict::Refused;
  }
  std::uint8_t precodeLengths[DeflatePrecodeCodes] = {};
  for (unsigned i = 0; i < precodes; ++i) {
    precodeLengths[DeflatePrecodeOrder[i]] = static_cast<std::uint8_t>(r.Take(3));
  }
  if (r.Overrun()) return TBlockHeadVerdict::Refused;
  std::uint32_t precode[InflatePrecodeTableSize];
  if (!BuildInflateTable(TInflateCode::Precode, precodeLengths, DeflatePrecodeCodes, precode)) {
    return TBlockHeadVerdict::Refused;
  }

  // Codes 0-15 are lengths; 16 repeats the last length 3-6 times, 17 gives
  // 3-10 zeros, 18 gives 11-138 zeros. The two codes' lengths run on as one
  // sequence, and repeats may cross from one into the other. Kraft's sums,
  // in units of the longest codeword's share, stop an over-subscribed code
  // before its table is built.
  constexpr std::uint32_t Whole = 1u << DeflateMaxCodeBits;
  std::uint32_t sums[2] = {0, 0};
  std::uint8_t lengths[DeflateLiteralCodes + DeflateDistanceCodes];
  const unsigned total = literals + distances;
  unsigned have = 0;
  while (have < total) {
    r.Refill();  // a codeword and its extra bits: 14 bits at most
    const std::uint32_t e = precode[r.B.Bits & (InflatePrecodeTableSize - 1)];
    DropBits(r.B, E::Drop(e));
    const std::uint32_t symbol = E::Value(e);
    std::uint8_t length = 0;
    unsigned repeat = 1;
    if (symbol < DeflatePrecodeRepeat3To6) {
      length = static_cast<std::uint8_t>(symbol);
    } else {
      if (symbol == DeflatePrecodeRepeat3To6) {
        if (have == 0) return TBlockHeadVerdict::Refused;
        length = lengths[have - 1];
      }
      constexpr unsigned Least[3] = {3, 3, 11};
      const unsigned k = symbol - DeflatePrecodeRepeat3To6;
      repeat = Least[k] + r.Take(DeflatePrecodeExtraBits[symbol]);
      if (repeat > total - have) return TBlockHeadVerdict::Refused;
    }
    if (length != 0) {
      // A run may cross from the literal/lengths into the distances.
      for (unsigned i = have; i < have + repeat; ++i) sums[i >= literals] += Whole >> length;
      if (sums[0] > Whole || sums[1] > Whole) return TBlockHeadVerdict::Refused;
    }
    std::memset(lengths + have, length, repeat);
    have += repeat;
  }
  if (r.Overrun() || lengths[DeflateEndOfBlock] == 0) return TBlockHeadVerdict::Refused;
  if (!BuildInflateTable(TInflateCode::Literals, lengths, literals, codes.Literals) ||
      !BuildInflateTable(TInflateCode::Distances, lengths + literals, distances, codes.Distances)) {
    return TBlockHeadVerdict::Refused;
  }
  if (entries == TLiteralEntries::Paired) PairInflateLiterals(codes.Literals);
  head.Literals = codes.Literals;
  head.Distances = codes.Distances;
  return TBlockHeadVerdict::Codes;
}

}  // namespace

TBlockHeadVerdict ReadBlockHead(TInflateBitReader& r, TBlockHead& head, TInflateCodes& codes,
                                TLiteralEntries entries) {
  const std::uint32_t bits = r.Take(3);
  if (r.Overrun()) return TBlockHeadVerdict::Refused;
  head.Final = (bits & 1) != 0;
  switch (static_cast<TDeflateBlockKind>(bits >> 1)) {
    case TDeflateBlockKind::Stored: {
      r.DropToByte();
      const std::uint32_t length = r.Take(16);
      const std::uint32_t complement = r.Take(16);
      if (r.Overrun() || length != (~complement & 0xFFFF)) return TBlockHeadVerdict::Refused;
      r.ReturnBytes();
      head.StoredLength = length;
      return TBlockHeadVerdict::Stored;
    }
    case TDeflateBlockKind::Static:
      head.Literals =
          entries == TLiteralEntries::Paired ? FixedPairedLiteralTable() : FixedLiteralTable();
      head.Distances = FixedDistanceTable();
      return TBlockHeadVerdict::Codes;
    case TDeflateBlockKind::Dynamic:
      return ReadDynamicHead(r, head, codes, entries);
  }
  return TBlockHeadVerdict::Refused;  // type 3
}

bool ReadZlibTrailer(TInflateBitReader& r, std::uint32_t& sum) {
  r.DropToByte();
  sum = 0;
  for (int i = 0; i < 4; ++i) sum = sum << 8 | r.Take(8);
  return !r.Overrun();
}

}  // namespace zoimage
