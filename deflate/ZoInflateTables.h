// The inflater's decoding tables. One lookup of the next bits of the stream
// gives a literal, a length or a distance together with the count of extra
// bits that follow its codeword, the end of a block, the place of a subtable
// for a longer codeword, or a codeword that no symbol has.
//
// A table is built only from codeword lengths that zlib's inflate accepts:
// neither over-subscribed nor incomplete, except a literal/length or distance
// code of one codeword of one bit, and a distance code of none at all (whose
// codewords are then all invalid).
#pragma once

#include <cstddef>
#include <cstdint>

#include "deflate/ZoDeflateFormat.h"

namespace zoimage {

// The static code gives lengths to two distances more than there are; they,
// and its literal/lengths 286 and 287, are invalid.
inline constexpr int DeflateStaticDistanceCodes = 32;

// Bits looked up at once, and room for the subtables of longer codewords. A
// subtable of s index bits belongs to a complete subtree, which holds at
// least s + 1 codewords: at most 3.2 entries per literal/length codeword
// (s <= 4) and 16 per distance codeword (s <= 7).
inline constexpr unsigned InflateLiteralRootBits = 11;
inline constexpr unsigned InflateDistanceRootBits = 8;
inline constexpr std::size_t InflateLiteralTableSize = (std::size_t{1} << 11) + 1024;
inline constexpr std::size_t InflateDistanceTableSize = (std::size_t{1} << 8) + 512;
// The root bits of the next codeword, as a table is indexed.
inline constexpr std::uint64_t InflateLiteralMask =
    (std::uint64_t{1} << InflateLiteralRootBits) - 1;
inline constexpr std::uint64_t InflateDistanceMask =
    (std::uint64_t{1} << InflateDistanceRootBits) - 1;
inline constexpr std::size_t InflatePrecodeTableSize = std::size_t{1} << DeflateMaxPrecodeBits;

// One table entry, 32 bits:
//   bits 0-5    the bits to drop: codeword and extra bits (of a subtable
//               place: the root bits; of two literals: both codewords)
//   bits 8-11   the codeword's bits (of a subtable place: its index bits)
//   bit 13      no symbol has this codeword
//   bit 14      the place of a subtable
//   bit 15      end of block
//   bits 16-30  length or distance base, precode symbol, or the subtable's
//               first entry
//   bit 31      a literal, then:
//     bits 16-23  the literal byte
//     bit 30      a second literal follows within the root bits:
//     bits 8-15   its byte
//     bits 24-27  the first codeword's bits
// A literal/length root table may pair literals so (PairInflateLiterals):
// where the bits after a literal's codeword hold a whole second one, the
// entry gives both. Whoever reads a literal/length entry tests Literal first.
struct TInflateEntry {
  static constexpr std::uint32_t Literal = 0x80000000u;
  static constexpr std::uint32_t TwoLiterals = 0x40000000u;
  static constexpr std::uint32_t EndOfBlock = 0x8000;
  static constexpr std::uint32_t Subtable = 0x4000;
  static constexpr std::uint32_t Invalid = 0x2000;
  static constexpr std::uint32_t Exceptional = EndOfBlock | Subtable | Invalid;

  static constexpr unsigned Drop(std::uint32_t e) { return e & 63; }
  static constexpr unsigned CodewordBits(std::uint32_t e) { return (e >> 8) & 0xF; }
  static constexpr std::uint32_t Value(std::uint32_t e) { return (e >> 16) & 0x7FFF; }
  // The literals of a literal entry: one, or two.
  static constexpr unsigned LiteralCount(std::uint32_t e) { return 1 + ((e >> 30) & 1); }
  static constexpr std::uint8_t FirstLiteral(std::uint32_t e) {
    return static_cast<std::uint8_t>(e >> 16);
  }
  static constexpr std::uint8_t SecondLiteral(std::uint32_t e) {
    return static_cast<std::uint8_t>(e >> 8);
  }
  static constexpr unsigned FirstDrop(std::uint32_t e) {
    return (e & TwoLiterals) ? (e >> 24) & 0xF : Drop(e);
  }
  // A length or distance: the base plus the extra bits after the codeword,
  // bits being the stream from the codeword on.
  static constexpr std::uint32_t Decode(std::uint32_t e, std::uint64_t bits) {
    const std::uint64_t withExtra = bits & ((std::uint64_t{1} << Drop(e)) - 1);
    return (e >> 16) + static_cast<std::uint32_t>(withExtra >> CodewordBits(e));
  }
  // The subtable entry for the bits after the root bits.
  static constexpr std::size_t SubtableIndex(std::uint32_t e, std::uint64_t bits) {
    return Value(e) + static_cast<std::size_t>(bits & ((std::uint64_t{1} << CodewordBits(e)) - 1));
  }
};

enum class TInflateCode : std::uint8_t { Precode, Literals, Distances };

// Builds the table of a code from its codeword lengths (0: the symbol is
// unused) for symbols 0 .. count - 1. False when zlib's inflate refuses the
// lengths, or when they code nothing that a stream could use (a precode
// without codewords, a literal/length code without one).
bool BuildInflateTable(TInflateCode code, const std::uint8_t* lengths, unsigned count,
                       std::uint32_t* table);

// Pairs the literals of a literal/length table that BuildInflateTable made.
void PairInflateLiterals(std::uint32_t* table);

// The fixed codes' tables, built once; the literals also paired.
const std::uint32_t* FixedLiteralTable();
const std::uint32_t* FixedPairedLiteralTable();
const std::uint32_t* FixedDistanceTable();

}  // namespace zoimage
