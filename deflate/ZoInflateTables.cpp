// Building the inflater's decoding tables from codeword lengths.
#include "deflate/ZoInflateTables.h"

#include <algorithm>
#include <array>
#include <iterator>

namespace zoimage {

namespace {

constexpr std::uint32_t Entry(std::uint32_t value, unsigned codewordBits, unsigned extraBits,
                              std::uint32_t flags) {
  return flags | value << 16 | codewordBits << 8 | (codewordBits + extraBits);
}

// The entry of symbol, its codeword being bits long.
constexpr unsigned MaxBits = DeflateMaxCodeBits;

std::uint32_t SymbolEntry(TInflateCode code, unsigned symbol, unsigned bits) {
  switch (code) {
    case TInflateCode::Precode:
      return Entry(symbol, bits, 0, 0);
    case TInflateCode::Literals:
      if (symbol < DeflateLiterals) return Entry(symbol, bits, 0, TInflateEntry::Literal);
      if (symbol == DeflateEndOfBlock) return Entry(0, bits, 0, TInflateEntry::EndOfBlock);
      if (symbol < DeflateLiteralCodes) {
        const unsigned k = symbol - DeflateFirstLengthSymbol;
        return Entry(DeflateLengthBase[k], bits, DeflateLengthExtraBits[k], 0);
      }
      break;
    case TInflateCode::Distances:
      if (symbol < DeflateDistanceCodes) {
        return Entry(DeflateDistanceBase[symbol], bits, DeflateDistanceExtraBits[symbol], 0);
      }
      break;
  }
  return Entry(0, bits, 0, TInflateEntry::Invalid);
}

// The bytes with their bits in reverse order.
constexpr std::array<std::uint8_t, 256> ReversedBytes() {
  std::array<std::uint8_t, 256> r{};
  for (unsigned b = 0; b < 256; ++b) {
    for (unsigned i = 0; i < 8; ++i) r[b] |= static_cast<std::uint8_t>(((b >> i) & 1) << (7 - i));
  }
  return r;
}
constexpr std::array<std::uint8_t, 256> ReversedByte = ReversedBytes();

// A codeword of bits bits as the stream sends it: its first bit lowest.
unsigned Reversed(unsigned codeword, unsigned bits) {
  const unsigned r16 = unsigned{ReversedByte[codeword & 0xFF]} << 8 | ReversedByte[codeword >> 8];
  return r16 >> (16 - bits);
}

}  // namespace

bool BuildInflateTable(TInflateCode code, const std::uint8_t* lengths, unsigned count,
                       std::uint32_t* table) {
  const unsigned root = code == TInflateCode::Precode    ? DeflateMaxPrecodeBits
                        : code == TInflateCode::Literals ? InflateLiteralRootBits
                                                         : InflateDistanceRootBits;
  const std::size_t capacity = code == TInflateCode::Precode    ? InflatePrecodeTableSize
                               : code == TInflateCode::Literals ? InflateLiteralTableSize
                                                                : InflateDistanceTableSize;
  const std::size_t rootSize = std::size_t{1} << root;

  unsigned counts[MaxBits + 1] = {};
  for (unsigned s = 0; s < count; ++s) ++counts[lengths[s]];
  unsigned longest = MaxBits;
  while (longest > 0 && counts[longest] == 0) --longest;

  // No codewords at all: only a distance code may be so, and none of its
  // codewords may then be met.
  if (longest == 0) {
    if (code != TInflateCode::Distances) return false;
    std::fill(table, table + rootSize, Entry(0, 1, 0, TInflateEntry::Invalid));
    return true;
  }
  // Kraft's sum: codewords left unused at each length.
  int left = 1;
  for (unsigned bits = 1; bits <= MaxBits; ++bits) {
    left = 2 * left - static_cast<int>(counts[bits]);
    if (left < 0) return false;  // over-subscribed
  }
  // Incomplete: only one codeword of one bit, not in the precode; the other
  // codeword is invalid.
  if (left > 0) {
    if (code == TInflateCode::Precode || longest != 1) return false;
    std::fill(table, table + rootSize, Entry(0, 1, 0, TInflateEntry::Invalid));
  }

  // Canonical codewords: by length, then by symbol.
  unsigned next[MaxBits + 2] = {};
  for (unsigned bits = 1; bits <= MaxBits; ++bits) {
    next[bits + 1] = (next[bits] + counts[bits]) << 1;
  }
  // Codewords not yet placed, by length: what fills a new subtable.
  unsigned unplaced[MaxBits + 1];
  std::copy(std::begin(counts), std::end(counts), unplaced);
  // Symbols in canonical order, so that the codewords under one root entry
  // come one after the other.
  unsigned place[MaxBits + 1] = {};
  for (unsigned bits = 1; bits < MaxBits; ++bits) place[bits + 1] = place[bits] + counts[bits];
  std::uint16_t order[DeflateStaticLiteralCodes];
  for (unsigned s = 0; s < count; ++s) {
    if (lengths[s] != 0) order[place[lengths[s]]++] = static_cast<std::uint16_t>(s);
  }
  const unsigned ordered = count - counts[0];

  std::size_t used = rootSize;
  std::size_t subtable = 0;  // the subtable being filled
  unsigned subtableBits = 0;
  std::size_t subtableRoot = rootSize;  // its root entry; none yet
  for (unsigned i = 0; i < ordered; ++i) {
    const unsigned symbol = order[i];
    const unsigned bits = lengths[symbol];
    const unsigned reversed = Reversed(next[bits]++, bits);
    --unplaced[bits];
    if (bits <= root) {
      const std::uint32_t e = SymbolEntry(code, symbol, bits);
      for (std::size_t at = reversed; at < rootSize; at += std::size_t{1} << bits) table[at] = e;
      continue;
    }
    const std::size_t rootIndex = reversed & (rootSize - 1);
    if (rootIndex != subtableRoot) {
      // A new subtable: as deep as the codewords that fill its subtree, this
      // one and those after it in canonical order.
      subtableBits = bits - root;
      long room = 1L << subtableBits;
      room -= static_cast<long>(unplaced[bits]) + 1;
      while (room > 0) {
        ++subtableBits;
        room = 2 * room - static_cast<long>(unplaced[root + subtableBits]);
      }
      subtable = used;
      used += std::size_t{1} << subtableBits;
      if (used > capacity) return false;  // cannot happen; see the table sizes
      subtableRoot = rootIndex;
      table[rootIndex] = Entry(static_cast<std::uint32_t>(subtable), subtableBits,
                               root - subtableBits, TInflateEntry::Subtable);
    }
    const std::uint32_t e = SymbolEntry(code, symbol, bits - root);
    for (std::size_t at = reversed >> root; at < (std::size_t{1} << subtableBits);
         at += std::size_t{1} << (bits - root)) {
      table[subtable + at] = e;
    }
  }
  return true;
}

// An entry reads the one at its index shifted by the first codeword, below
// it: going down, that one is still single.
void PairInflateLiterals(std::uint32_t* table) {
  constexpr std::size_t rootSize = std::size_t{1} << InflateLiteralRootBits;
  for (std::size_t i = rootSize; i-- > 0;) {
    const std::uint32_t first = table[i];
    if (!(first & TInflateEntry::Literal)) continue;
    const unsigned firstBits = TInflateEntry::Drop(first);
    const std::uint32_t second = table[i >> firstBits];
    if (!(second & TInflateEntry::Literal)) continue;
    const unsigned secondBits = TInflateEntry::Drop(second);
    if (firstBits + secondBits > InflateLiteralRootBits) continue;
    table[i] = TInflateEntry::Literal | TInflateEntry::TwoLiterals | firstBits << 24 |
               std::uint32_t{TInflateEntry::FirstLiteral(first)} << 16 |
               std::uint32_t{TInflateEntry::FirstLiteral(second)} << 8 | (firstBits + secondBits);
  }
}

const std::uint32_t* FixedLiteralTable() {
  struct TTable {
    std::uint32_t Entries[InflateLiteralTableSize];
    TTable() {
      std::uint8_t lengths[DeflateStaticLiteralCodes];
      std::fill(lengths, lengths + 144, 8);
      std::fill(lengths + 144, lengths + 256, 9);
      std::fill(lengths + 256, lengths + 280, 7);
      std::fill(lengths + 280, lengths + 288, 8);
      BuildInflateTable(TInflateCode::Literals, lengths, DeflateStaticLiteralCodes, Entries);
    }
  };
  static const TTable fixed;
  return fixed.Entries;
}

const std::uint32_t* FixedPairedLiteralTable() {
  struct TTable {
    std::uint32_t Entries[InflateLiteralTableSize];
    TTable() {
      std::copy(FixedLiteralTable(), FixedLiteralTable() + InflateLiteralTableSize, Entries);
      PairInflateLiterals(Entries);
    }
  };
  static const TTable fixed;
  return fixed.Entries;
}

const std::uint32_t* FixedDistanceTable() {
  struct TTable {
    std::uint32_t Entries[InflateDistanceTableSize];
    TTable() {
      std::uint8_t lengths[DeflateStaticDistanceCodes];
      std::fill(lengths, lengths + DeflateStaticDistanceCodes, 5);
      BuildInflateTable(TInflateCode::Distances, lengths, DeflateStaticDistanceCodes, Entries);
    }
  };
  static const TTable fixed;
  return fixed.Entries;
}

}  // namespace zoimage
