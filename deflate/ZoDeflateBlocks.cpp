// Deflate block coding with zlib 1.2.13's trees and choices.
#include "deflate/ZoDeflateBlocks.h"

#include <cstring>

#include "deflate/ZoChecksums.h"
#include "runtime/Assert.h"
#include "runtime/Exceptions.h"

namespace zoimage {

namespace {

// Block coding runs in two passes that must agree bit for bit: PlanDeflateBlock counts symbols,
// builds three trees with one THuffmanBuilder and fixes the coding and its size, then
// EmitDeflateBlock replays that plan through a TBitSink. Both passes use Tables() and
// WalkLengthRuns, so a change to either shifts sizes and bits together. Planning and emitting
// change only what the caller hands them, while TZlibFraming holds the state of the stream. Each
// block is planned, placed in stream order, emitted at EmitAt and sealed in the same order; Finish
// comes last.
std::uint16_t ReverseBits(unsigned code, int length) {
  unsigned reversed = 0;
  for (int i = 0; i < length; ++i, code >>= 1) reversed = (reversed << 1) | (code & 1);
  return static_cast<std::uint16_t>(reversed);
}

// Canonical codes for lengths, bit-reversed; counts[b] is the number of
// codes of length b.
void AssignCodes(const std::uint8_t* lengths, int count, const int* counts, std::uint16_t* codes) {
  unsigned next[DeflateMaxCodeBits + 1] = {};
  unsigned code = 0;
  for (int bits = 1; bits <= DeflateMaxCodeBits; ++bits) {
    // The first code of each length follows the last of the shorter one, with a zero bit added.
    // Lengths 2, 1, 3, 3 give first codes 0, 10 and 110, and the second 3-bit code is 111.
    // counts[0] must be 0, or every code shifts.
    code = (code + static_cast<unsigned>(counts[bits - 1])) << 1;
    next[bits] = code;
  }
  for (int n = 0; n < count; ++n) {
    const int length = lengths[n];
    // Symbols of equal length take consecutive codes in symbol order. A length of 0 means the
    // symbol is absent and gets no code.
    codes[n] = length == 0 ? 0 : ReverseBits(next[length]++, length);
  }
}

// The symbol tables of the format, built once.
struct TCodeTables {
  std::uint8_t LengthCode[256];  // match length - 3 -> length code 0 .. 28
  std::uint8_t LengthBase[DeflateLengthCodes];
  std::uint16_t DistanceBase[DeflateDistanceCodes];
  std::uint8_t StaticLiteralLengths[DeflateStaticLiteralCodes];
  std::uint16_t StaticLiteralCodes[DeflateStaticLiteralCodes];
  std::uint16_t StaticDistanceCodes[DeflateDistanceCodes];

  TCodeTables() {
    for (int code = 0; code < DeflateLengthCodes; ++code) {
      // Bases are kept less 3, matching TDeflateSymbol::Value, so that even 258 fits a byte as
      // 255.
      LengthBase[code] = static_cast<std::uint8_t>(DeflateLengthBase[code] - DeflateMinMatch);
      const int next =
          code + 1 < DeflateLengthCodes ? DeflateLengthBase[code + 1] - DeflateMinMatch : 256;
      for (int length = LengthBase[code]; length < next; ++length) {
        LengthCode[length] = static_cast<std::uint8_t>(code);
      }
    }
    // Length 258 has a code of its own rather than the last of code 27.
    LengthCode[DeflateMaxMatch - DeflateMinMatch] = DeflateLengthCodes - 1;
    for (int code = 0; code < DeflateDistanceCodes; ++code) {
      // Kept less 1, to be subtracted directly from the distance - 1 that DistanceCode takes.
      DistanceBase[code] = static_cast<std::uint16_t>(DeflateDistanceBase[code] - 1);
    }
    int counts[DeflateMaxCodeBits + 1] = {};
    for (int n = 0; n < DeflateStaticLiteralCodes; ++n) {
      // Symbols 286 and 287 are counted although no block sends them, because they shift the 9-bit
      // codes: 24 codes of 7 bits start the 8-bit ones at 48, and 152 of those start the 9-bit
      // ones at 400. Without the two it would be 396.
      const int bits = n < 144 ? 8 : n < 256 ? 9 : n < 280 ? 7 : 8;
      StaticLiteralLengths[n] = static_cast<std::uint8_t>(bits);
      ++counts[bits];
    }
    AssignCodes(StaticLiteralLengths, DeflateStaticLiteralCodes, counts, StaticLiteralCodes);
    for (int n = 0; n < DeflateDistanceCodes; ++n) StaticDistanceCodes[n] = ReverseBits(n, 5);
  }
};

const TCodeTables& Tables() {
  // The language runs this initialization once even when several threads arrive first together;
  // afterwards the tables are only read.
  static const TCodeTables tables;
  return tables;
}

// distance - 1 -> distance code.
inline int DistanceCode(unsigned d) {
  // The first four codes cover one distance each. Returning here also keeps 0 away from
  // __builtin_clz, whose result for 0 is undefined.
  if (d < 4) return static_cast<int>(d);
  const int top = 31 - __builtin_clz(d);
  // Each power of two is split into two codes by the bit below the top one. Distance 10 gives d =
  // 9, binary 1001: top is 3, the next bit 0, so the code is 6, which covers distances 9 to 12.
  return 2 * top + static_cast<int>((d >> (top - 1)) & 1);
}

// One Huffman tree built as zlib builds it: a heap ordered by frequency, ties
// to the shallower subtree, then to the earlier place in the heap; lengths
// capped at maxBits by moving leaves, re-dealt by increasing frequency.
class THuffmanBuilder {
 public:
  // Builds the tree of freq[0 .. elems - 1] (freq is changed where zlib
  // forces a second code). Adds the coded size of the leaves to optLen and,
  // with staticLengths, their static size to staticLen; both take the extra
  // bits from extra (first extra code extraBase). Returns the largest code
  // with a length.
  int Build(std::uint32_t* freq, int elems, int maxBits, const std::uint8_t* staticLengths,
            const std::uint8_t* extra, int extraBase, std::uint8_t* lengths, std::uint16_t* codes,
            std::uint64_t& optLen, std::uint64_t& staticLen) {
    int maxCode = -1;
    // One builder serves several trees in turn, so the heap bounds, and below them the leaves'
    // entries, start afresh on each call.
    HeapLength = 0;
    HeapMax = HeapSize;
    for (int n = 0; n < elems; ++n) {
      Freq[n] = freq[n];
      Length[n] = 0;
      if (freq[n] != 0) {
        // The heap starts at slot 1, so the children of slot k are 2k and 2k + 1. The scan
        // ascends, which leaves maxCode at the largest symbol used.
        Heap[++HeapLength] = maxCode = n;
        Depth[n] = 0;
      }
      lengths[n] = 0;
    }
    // At least two codes, so that a lone code still takes one bit.
    while (HeapLength < 2) {
      // With no distances at all, this adds codes 0 and 1. With only code 5 in use, it adds code 0
      // and maxCode stays 5.
      const int node = Heap[++HeapLength] = maxCode < 2 ? ++maxCode : 0;
      Freq[node] = 1;
      freq[node] = 1;
      Depth[node] = 0;
      // The added symbol is never sent, so its one bit is taken off in advance and AssignLengths
      // adds it back. The total may wrap below zero in between; unsigned arithmetic makes it come
      // out right.
      --optLen;
      if (staticLengths != nullptr) staticLen -= staticLengths[node];
    }
    for (int n = HeapLength / 2; n >= 1; --n) SiftDown(n);

    // Inner nodes are numbered from elems up, above every symbol, so a test against maxCode tells
    // them from leaves.
    int node = elems;
    do {
      const int n = Heap[1];
      Heap[1] = Heap[HeapLength--];
      SiftDown(1);
      const int m = Heap[1];
      // Finished nodes fill the same array from its end downwards while the heap shrinks at the
      // front. Frequencies 5, 2, 1 for symbols 0, 1, 2 leave root, 0, inner node, 1, 2: each
      // parent stands before its children, and the rarest leaf is last. AssignLengths depends on
      // both orders.
      Heap[--HeapMax] = n;
      Heap[--HeapMax] = m;
      Freq[node] = Freq[n] + Freq[m];
      Depth[node] = static_cast<std::uint8_t>((Depth[n] >= Depth[m] ? Depth[n] : Depth[m]) + 1);
      Parent[n] = Parent[m] = static_cast<std::uint16_t>(node);
      // The new node takes the slot m still occupies, so the second removal needs no separate pop.
      Heap[1] = node++;
      SiftDown(1);
    } while (HeapLength >= 2);
    Heap[--HeapMax] = Heap[1];

    int counts[DeflateMaxCodeBits + 1] = {};
    AssignLengths(maxCode, maxBits, staticLengths, extra, extraBase, counts, optLen, staticLen);
    for (int n = 0; n <= maxCode; ++n) lengths[n] = static_cast<std::uint8_t>(Length[n]);
    AssignCodes(lengths, maxCode + 1, counts, codes);
    return maxCode;
  }

 private:
  static constexpr int HeapSize = 2 * DeflateLiteralCodes + 1;

  bool Smaller(int n, int m) const {
    // A full tie answers true, so the order of the arguments decides: SiftDown prefers the right
    // child to the left, and keeps the sinking node above an equal child. A strict comparison
    // would build other trees and change the output bytes.
    return Freq[n] < Freq[m] || (Freq[n] == Freq[m] && Depth[n] <= Depth[m]);
  }

  void SiftDown(int k) {
    const int v = Heap[k];
    int j = k << 1;
    while (j <= HeapLength) {
      if (j < HeapLength && Smaller(Heap[j + 1], Heap[j])) ++j;
      if (Smaller(v, Heap[j])) break;
      Heap[k] = Heap[j];
      k = j;
      j <<= 1;
    }
    Heap[k] = v;
  }

  void AssignLengths(int maxCode, int maxBits, const std::uint8_t* staticLengths,
                     const std::uint8_t* extra, int extraBase, int* counts, std::uint64_t& optLen,
                     std::uint64_t& staticLen) {
    int overflow = 0;
    // The root has length 0, and every other node is one deeper than its parent, whose length is
    // set by the time the node is reached.
    Length[Heap[HeapMax]] = 0;
    int h;
    for (h = HeapMax + 1; h < HeapSize; ++h) {
      const int n = Heap[h];
      int bits = Length[Parent[n]] + 1;
      // Inner nodes past the cap count as overflow too, and their children are capped in turn.
      if (bits > maxBits) bits = maxBits, ++overflow;
      Length[n] = static_cast<std::uint16_t>(bits);
      // An inner node needs a length only for its children's sake; it has no code and adds no
      // bits.
      if (n > maxCode) continue;
      ++counts[bits];
      const int xbits = n >= extraBase ? extra[n - extraBase] : 0;
      optLen += std::uint64_t{Freq[n]} * static_cast<unsigned>(bits + xbits);
      if (staticLengths != nullptr) {
        staticLen += std::uint64_t{Freq[n]} * static_cast<unsigned>(staticLengths[n] + xbits);
      }
    }
    if (overflow == 0) return;
    // Too long: move a leaf from the deepest level that has one below the
    // cap down one level, beside an overflowing leaf, until all fit.
    do {
      int bits = maxBits - 1;
      while (counts[bits] == 0) --bits;
      // With a cap of 3 and leaves at depths 1, 2, 3, 4, 4, capping gives counts 1, 1, 3 and an
      // overflow of 2. One round turns the 2-bit leaf into a pair of 3-bit ones, leaving counts 1,
      // 0, 4, which fill the code space exactly.
      --counts[bits];
      counts[bits + 1] += 2;
      --counts[maxBits];
      overflow -= 2;
    } while (overflow > 0);
    // Deal the lengths again, longest to the least frequent.
    for (int bits = maxBits; bits != 0; --bits) {
      int n = counts[bits];
      while (n != 0) {
        // h still stands at HeapSize after the first walk, so stepping back meets the least
        // frequent nodes first.
        const int m = Heap[--h];
        if (m > maxCode) continue;
        if (Length[m] != bits) {
          // Only the change is added, as the capped length is already in optLen. A shorter length
          // wraps the unsigned difference, and the sum is still correct. Extra bits and static
          // sizes do not depend on these lengths.
          optLen += (static_cast<std::uint64_t>(bits) - Length[m]) * Freq[m];
          Length[m] = static_cast<std::uint16_t>(bits);
        }
        --n;
      }
    }
  }

  int Heap[HeapSize] = {};
  int HeapLength = 0;
  int HeapMax = 0;
  std::uint32_t Freq[HeapSize] = {};
  std::uint16_t Parent[HeapSize] = {};
  std::uint16_t Length[HeapSize] = {};
  std::uint8_t Depth[HeapSize] = {};
};

// Walks the run-length form of a tree's lengths as zlib sends it: runs of a
// length or of zeros, each visited as (symbol, repeat count or 0).
template <typename Visit>
void WalkLengthRuns(const std::uint8_t* lengths, int count, Visit&& visit) {
  // -1 equals no length, so the first run of a nonzero length sends that length before repeating
  // it. The -1 used for next at the end closes the last run in the same way.
  int previous = -1;
  int next = lengths[0];
  int run = 0;
  // A new nonzero length may run to 7: itself and up to 6 repeats. Eight 5s after another length
  // are visited as (5, 0), (16, 6), (5, 0).
  int maxRun = 7;
  int minRun = 4;
  if (next == 0) maxRun = 138, minRun = 3;
  for (int n = 0; n < count; ++n) {
    const int current = next;
    next = n + 1 < count ? lengths[n + 1] : -1;
    if (++run < maxRun && current == next) continue;
    if (run < minRun) {
      for (int i = 0; i < run; ++i) visit(current, 0);
    } else if (current != 0) {
      if (current != previous) {
        visit(current, 0);
        --run;
      }
      visit(DeflatePrecodeRepeat3To6, run);
    } else if (run <= 10) {
      visit(DeflatePrecodeZeros3To10, run);
    } else {
      visit(DeflatePrecodeZeros11To138, run);
    }
    run = 0;
    previous = current;
    if (next == 0) {
      maxRun = 138, minRun = 3;
    } else if (current == next) {
      // The next run continues the same length, which has already been sent, so all of it can be
      // repeats: 3 to 6.
      maxRun = 6, minRun = 3;
    } else {
      maxRun = 7, minRun = 4;
    }
  }
}

// Bits sent least significant first into whole bytes; a partial last byte
// stays in the accumulator.
class TBitSink {
 public:
  // The bits below startBit stay zero, leaving room for the previous block's last bits to be ORed
  // in.
  TBitSink(std::uint8_t* dest, unsigned startBit) : FOut(dest), FCount(startBit) {}

  void Put(unsigned value, unsigned length) {
    // value must have no bits at or above length, or they would spoil the next code. Fewer than 32
    // bits are held between calls, so even a 32-bit value fits the 64-bit accumulator.
    FBits |= std::uint64_t{value} << FCount;
    FCount += length;
    if (FCount >= 32) {
      const auto word = static_cast<std::uint32_t>(FBits);
      FOut[0] = static_cast<std::uint8_t>(word);
      FOut[1] = static_cast<std::uint8_t>(word >> 8);
      FOut[2] = static_cast<std::uint8_t>(word >> 16);
      FOut[3] = static_cast<std::uint8_t>(word >> 24);
      FOut += 4;
      FBits >>= 32;
      FCount -= 32;
    }
  }
  // Writes the whole bytes held; returns the partial byte left.
  std::uint8_t Drain() {
    while (FCount >= 8) {
      *FOut++ = static_cast<std::uint8_t>(FBits);
      FBits >>= 8;
      FCount -= 8;
    }
    return static_cast<std::uint8_t>(FBits);
  }
  // Pads to a byte with zeros and writes everything held.
  void Align() {
    FCount = (FCount + 7) & ~7u;
    Drain();
  }
  void PutBytes(const std::uint8_t* bytes, std::size_t count) {
    // The bytes bypass the accumulator, so it must be empty here; the stored path aligns and
    // drains first.
    std::memcpy(FOut, bytes, count);
    FOut += count;
  }

 private:
  std::uint8_t* FOut;
  std::uint64_t FBits = 0;
  unsigned FCount;
};

void PlanStatic(TDeflateBlockPlan& plan) {
  const TCodeTables& t = Tables();
  plan.LiteralCount = DeflateLiteralCodes;
  plan.DistanceCount = DeflateDistanceCodes;
  plan.PrecodeCount = 0;
  // The static arrays hold 288 entries; the two beyond the plan's 286 only shaped the codes and
  // are not copied.
  std::memcpy(plan.LiteralLengths, t.StaticLiteralLengths, DeflateLiteralCodes);
  std::memcpy(plan.LiteralCodes, t.StaticLiteralCodes, sizeof plan.LiteralCodes);
  std::memset(plan.DistanceLengths, 5, DeflateDistanceCodes);
  std::memcpy(plan.DistanceCodes, t.StaticDistanceCodes, sizeof plan.DistanceCodes);
}

}  // namespace

void PlanDeflateBlock(const TDeflateBlock& block, TDeflateBlockPlan& plan) {
  const TCodeTables& t = Tables();
  std::uint32_t literalFreq[DeflateLiteralCodes] = {};
  std::uint32_t distanceFreq[DeflateDistanceCodes] = {};
  for (std::int32_t i = 0; i < block.SymbolCount; ++i) {
    const TDeflateSymbol s = block.Symbols[i];
    if (s.Distance == 0) {
      ++literalFreq[s.Value];
    } else {
      ++literalFreq[DeflateFirstLengthSymbol + t.LengthCode[s.Value]];
      ++distanceFreq[DistanceCode(s.Distance - 1u)];
    }
  }
  // Each block sends this symbol once, even with no other symbols. It also keeps the literal tree
  // at 257 codes or more, which the 5-bit count field in EmitDeflateBlock relies on.
  literalFreq[DeflateEndOfBlock] = 1;

  std::uint64_t optLen = 0;
  std::uint64_t staticLen = 0;
  THuffmanBuilder builder;
  const int maxLiteral =
      builder.Build(literalFreq, DeflateLiteralCodes, DeflateMaxCodeBits, t.StaticLiteralLengths,
                    DeflateLengthExtraBits, DeflateFirstLengthSymbol, plan.LiteralLengths,
                    plan.LiteralCodes, optLen, staticLen);
  static constexpr std::uint8_t staticDistanceLengths[DeflateDistanceCodes] = {
      5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5};
  const int maxDistance = builder.Build(
      distanceFreq, DeflateDistanceCodes, DeflateMaxCodeBits, staticDistanceLengths,
      DeflateDistanceExtraBits, 0, plan.DistanceLengths, plan.DistanceCodes, optLen, staticLen);

  // The precode, from the runs both trees are sent as.
  std::uint32_t precodeFreq[DeflatePrecodeCodes] = {};
  auto tally = [&](int symbol, int /*run*/) { ++precodeFreq[symbol]; };
  // The trees are walked separately, so no run crosses from one into the other, and
  // EmitDeflateBlock has to split them the same way.
  WalkLengthRuns(plan.LiteralLengths, maxLiteral + 1, tally);
  WalkLengthRuns(plan.DistanceLengths, maxDistance + 1, tally);
  std::uint64_t unusedStatic = 0;
  // The precode comes last because its frequencies are the runs of the two finished trees. optLen
  // thereby gains the cost of sending those trees, repeat bits included.
  builder.Build(precodeFreq, DeflatePrecodeCodes, DeflateMaxPrecodeBits, nullptr,
                DeflatePrecodeExtraBits, 0, plan.PrecodeLengths, plan.PrecodeCodes, optLen,
                unusedStatic);
  int lastPrecode = DeflatePrecodeCodes - 1;
  // Trailing zero lengths in sending order are left out, but at least four are sent, since the
  // count field holds the count less 4.
  while (lastPrecode >= 3 && plan.PrecodeLengths[DeflatePrecodeOrder[lastPrecode]] == 0)
    --lastPrecode;
  // Three bits for each precode length sent, then the three count fields: a lastPrecode of 15 adds
  // 48 + 14 = 62 bits.
  optLen += 3 * (static_cast<std::uint64_t>(lastPrecode) + 1) + 5 + 5 + 4;

  // The 3 is the block header and the 7 rounds up to bytes: 100 bits of body make 13 bytes. The
  // start bit plays no part, so the choice is the same wherever the block lands.
  std::uint64_t optBytes = (optLen + 3 + 7) >> 3;
  const std::uint64_t staticBytes = (staticLen + 3 + 7) >> 3;
  // On a tie in bytes static wins, even if dynamic is a few bits shorter. The equality test below
  // relies on optBytes having been lowered here.
  if (staticBytes <= optBytes) optBytes = staticBytes;

  plan.Last = block.Last;
  const std::uint64_t storedBytes = std::uint64_t{block.InputLength} + DeflateStoredLengthBytes;
  if (block.StoredAllowed && storedBytes <= optBytes) {
    plan.Kind = TDeflateBlockKind::Stored;
    plan.BodyBits = storedBytes * 8;
  } else if (staticBytes == optBytes) {
    plan.Kind = TDeflateBlockKind::Static;
    plan.BodyBits = staticLen;
    PlanStatic(plan);
  } else {
    plan.Kind = TDeflateBlockKind::Dynamic;
    plan.BodyBits = optLen;
    plan.LiteralCount = maxLiteral + 1;
    plan.DistanceCount = maxDistance + 1;
    plan.PrecodeCount = lastPrecode + 1;
  }
}

std::uint64_t DeflateBlockBits(const TDeflateBlockPlan& plan, unsigned startBit) {
  ZO_ASSERT(startBit < 8, "a block starts at bit 0 to 7 of a byte");
  std::uint64_t bits = 3 + plan.BodyBits;
  // Starting at bit 6, the header ends at bit 1 of the next byte and 7 zero bits follow. The outer
  // remainder turns 8 into 0 when the header ends exactly on a byte, as from bit 5.
  if (plan.Kind == TDeflateBlockKind::Stored) bits += (8 - (startBit + 3) % 8) % 8;
  return bits;
}

std::uint8_t EmitDeflateBlock(const TDeflateBlock& block, const TDeflateBlockPlan& plan,
                              unsigned startBit, std::uint8_t* dest) {
  ZO_ASSERT(startBit < 8, "a block starts at bit 0 to 7 of a byte");
  TBitSink sink(dest, startBit);
  // The last-block bit, then the block's type.
  sink.Put((static_cast<unsigned>(plan.Kind) << 1) | (plan.Last ? 1 : 0), 3);
  if (plan.Kind == TDeflateBlockKind::Stored) {
    sink.Align();
    const unsigned length = block.InputLength & 0xFFFF;
    // Length 5 goes out as the bytes 05 00 FA FF. The field has 16 bits, so a stored block must
    // not be longer than DeflateMaxStoredLength.
    sink.Put(length | ((~length & 0xFFFF) << 16), 32);
    sink.Drain();
    if (block.InputLength > 0) sink.PutBytes(block.Input, block.InputLength);
    return 0;
  }
  if (plan.Kind == TDeflateBlockKind::Dynamic) {
    sink.Put(static_cast<unsigned>(plan.LiteralCount - DeflateFirstLengthSymbol), 5);
    sink.Put(static_cast<unsigned>(plan.DistanceCount - 1), 5);
    sink.Put(static_cast<unsigned>(plan.PrecodeCount - 4), 4);
    for (int rank = 0; rank < plan.PrecodeCount; ++rank) {
      sink.Put(plan.PrecodeLengths[DeflatePrecodeOrder[rank]], 3);
    }
    auto send = [&](int symbol, int run) {
      // Plain lengths arrive with run 0 and need only their code; the three repeat symbols add
      // their count less its minimum, so 138 zeros send 127 in 7 bits.
      sink.Put(plan.PrecodeCodes[symbol], plan.PrecodeLengths[symbol]);
      if (symbol == DeflatePrecodeRepeat3To6) sink.Put(static_cast<unsigned>(run - 3), 2);
      if (symbol == DeflatePrecodeZeros3To10) sink.Put(static_cast<unsigned>(run - 3), 3);
      if (symbol == DeflatePrecodeZeros11To138) sink.Put(static_cast<unsigned>(run - 11), 7);
    };
    // These counts are the ones planned with, so the walk yields the same symbols that were
    // tallied, and each of them has a precode code.
    WalkLengthRuns(plan.LiteralLengths, plan.LiteralCount, send);
    WalkLengthRuns(plan.DistanceLengths, plan.DistanceCount, send);
  }
  const TCodeTables& t = Tables();
  for (std::int32_t i = 0; i < block.SymbolCount; ++i) {
    const TDeflateSymbol s = block.Symbols[i];
    if (s.Distance == 0) {
      sink.Put(plan.LiteralCodes[s.Value], plan.LiteralLengths[s.Value]);
      continue;
    }
    const int lengthCode = t.LengthCode[s.Value];
    const int symbol = DeflateFirstLengthSymbol + lengthCode;
    sink.Put(plan.LiteralCodes[symbol], plan.LiteralLengths[symbol]);
    if (DeflateLengthExtraBits[lengthCode] != 0) {
      // A match of length 20 has Value 17 and code 12, whose base is 16, so it sends 1 in 2 extra
      // bits.
      sink.Put(s.Value - t.LengthBase[lengthCode], DeflateLengthExtraBits[lengthCode]);
    }
    const unsigned d = s.Distance - 1u;
    const int distanceCode = DistanceCode(d);
    sink.Put(plan.DistanceCodes[distanceCode], plan.DistanceLengths[distanceCode]);
    if (DeflateDistanceExtraBits[distanceCode] != 0) {
      // Distance 10 has code 6 with base 8, so d = 9 sends 1 in 2 extra bits.
      sink.Put(d - t.DistanceBase[distanceCode], DeflateDistanceExtraBits[distanceCode]);
    }
  }
  sink.Put(plan.LiteralCodes[DeflateEndOfBlock], plan.LiteralLengths[DeflateEndOfBlock]);
  return sink.Drain();
}

// ---- The zlib frame

std::uint32_t DeflateBlockAdler(const TDeflateBlock& block) {
  // Each block starts from 1, the Adler-32 of no data, so blocks can be summed independently;
  // Place joins the results.
  return Adler32Update(1, block.Input, block.InputLength);
}

TZlibFraming::TZlibFraming(TMemoryStream* dest) : FDest(dest) {
  // Deflate, 32 KiB window, level 9; the check bits make it a multiple of 31.
  static constexpr std::uint8_t header[2] = {0x78, 0xDA};
  FDest->Seek(0, soFromEnd);
  FDest->WriteExactly(header, 2);
  // An offset rather than a pointer, since growing dest may move its storage.
  FBlocksOffset = FDest->Size();
}

bool TZlibFraming::PlacingGrows(const TDeflateBlockPlan& plan) const {
  const std::uint64_t end = FBit + DeflateBlockBits(plan, static_cast<unsigned>(FBit % 8));
  // Only whole bytes need room, because a partial last byte is held in FCarry until a later block
  // or Finish writes it.
  return end / 8 > static_cast<std::uint64_t>(FDest->Capacity() - FBlocksOffset);
}

std::uint64_t TZlibFraming::Place(const TDeflateBlockPlan& plan, std::uint32_t adler,
                                  std::uint32_t inputLength) {
  const std::uint64_t start = FBit;
  const std::uint64_t end = start + DeflateBlockBits(plan, static_cast<unsigned>(start % 8));
  // Checked before the addition below, which would otherwise overflow a signed 64-bit size.
  if (end / 8 > static_cast<std::uint64_t>(INT64_MAX - FBlocksOffset)) RaiseOutOfMemory();
  FDest->SetSize(FBlocksOffset + static_cast<std::int64_t>(end / 8));
  FBit = end;
  // Combining depends on order and needs the second part's length, so blocks must be placed in
  // stream order with their exact input lengths.
  FAdler = Adler32Combine(FAdler, adler, inputLength);
  return start;
}

std::uint8_t* TZlibFraming::EmitAt(std::uint64_t startBit) const {
  return FDest->Memory() + FBlocksOffset + startBit / 8;
}

void TZlibFraming::Seal(std::uint64_t startBit, std::uint64_t endBit, std::uint8_t endByte) {
  ZO_ASSERT(startBit == FSealedBit, "blocks are sealed in the order placed");
  ZO_ASSERT(startBit <= endBit && endBit <= FBit, "a sealed block was placed");
  ZO_ASSERT((endByte >> (endBit % 8)) == 0, "a block's last byte holds none of the next's bits");
  FSealedBit = endBit;
  // A block that ends in the byte it starts in only adds to the carry.
  const std::uint64_t first = startBit / 8;
  if (endBit / 8 > first) {
    // Emission left these low bits zero, so ORing completes the byte. It has to follow emission,
    // which would overwrite the carry. For a block from bit 5 to 21, byte 0 takes the carry and
    // the 5 bits in byte 2 become the new one.
    FDest->Memory()[FBlocksOffset + static_cast<std::int64_t>(first)] |= FCarry;
    FCarry = endByte;
  } else {
    FCarry |= endByte;
  }
}

void TZlibFraming::Finish() {
  ZO_ASSERT(FSealedBit == FBit, "every placed block is sealed");
  std::uint8_t trailer[5];
  std::int32_t n = 0;
  // On a byte boundary there is no partial byte, and writing the carry would insert a stray zero
  // before the checksum.
  if (FBit % 8 != 0) trailer[n++] = FCarry;
  // The checksum goes most significant byte first, unlike the bits of the blocks.
  trailer[n++] = static_cast<std::uint8_t>(FAdler >> 24);
  trailer[n++] = static_cast<std::uint8_t>(FAdler >> 16);
  trailer[n++] = static_cast<std::uint8_t>(FAdler >> 8);
  trailer[n++] = static_cast<std::uint8_t>(FAdler);
  FDest->Seek(0, soFromEnd);
  FDest->WriteExactly(trailer, n);
}

}  // namespace zoimage
