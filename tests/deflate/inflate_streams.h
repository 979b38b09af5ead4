// Deflate streams written by hand, bit by bit, for the inflater's tests:
// block headers and codes exactly as a case needs them, sound or not.
#pragma once

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include "kit/Zlib.h"

namespace inflatetest {

using Bytes = std::vector<std::uint8_t>;

// Canonical codewords for codeword lengths (0: no codeword). Lengths that
// are no prefix code still get codewords, counted on as if they were.
inline std::vector<std::uint32_t> CanonicalCodewords(const std::vector<std::uint8_t>& lengths) {
  unsigned counts[16] = {};
  for (std::uint8_t n : lengths) ++counts[n];
  counts[0] = 0;
  std::uint32_t next[17] = {};
  for (unsigned bits = 1; bits <= 15; ++bits) next[bits + 1] = (next[bits] + counts[bits]) << 1;
  std::vector<std::uint32_t> codewords(lengths.size());
  for (std::size_t s = 0; s < lengths.size(); ++s) {
    if (lengths[s] != 0) codewords[s] = next[lengths[s]]++;
  }
  return codewords;
}

// The format's lengths and distances: symbol, extra bits, base.
struct TRange {
  unsigned Symbol, Extra, Base;
};
inline TRange LengthRange(unsigned length) {
  static const unsigned base[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                    31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
  static const unsigned extra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                     2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
  unsigned k = 28;
  while (base[k] > length) --k;
  return {257 + k, extra[k], base[k]};
}
inline TRange DistanceRange(unsigned distance) {
  TRange r{0, 0, 1};
  for (unsigned k = 0; k < 30; ++k) {
    const unsigned extra = k < 4 ? 0 : k / 2 - 1;
    const unsigned base = k < 4 ? k + 1 : ((2 + k % 2) << extra) + 1;
    if (base <= distance) r = {k, extra, base};
  }
  return r;
}

// The precode every case uses unless it makes its own: symbols 10-15 of
// five bits, the others of four; complete.
inline std::vector<std::uint8_t> UsualPrecode() {
  std::vector<std::uint8_t> lengths(19, 4);
  for (unsigned s = 10; s <= 15; ++s) lengths[s] = 5;
  return lengths;
}

// One precode symbol of a dynamic header and its extra bits.
struct TLengthSymbol {
  unsigned Symbol, Extra;
};
inline std::vector<TLengthSymbol> Plainly(const std::vector<std::uint8_t>& lengths) {
  std::vector<TLengthSymbol> symbols;
  for (std::uint8_t n : lengths) symbols.push_back({n, 0});
  return symbols;
}

// Parts one after the other.
template <class... Parts>
inline std::vector<std::uint8_t> Joined(const Parts&... parts) {
  std::vector<std::uint8_t> all;
  (all.insert(all.end(), parts.begin(), parts.end()), ...);
  return all;
}

// Lengths of a complete code over count symbols: the first ones a bit shorter.
inline std::vector<std::uint8_t> CompleteLengths(unsigned count) {
  unsigned bits = 1;
  while ((1u << bits) < count) ++bits;
  // s symbols of bits - 1 and the others of bits: 2 s + (count - s) = 2^bits.
  const unsigned shorter = (1u << bits) - count;
  std::vector<std::uint8_t> lengths(count, static_cast<std::uint8_t>(bits));
  std::fill(lengths.begin(), lengths.begin() + shorter, static_cast<std::uint8_t>(bits - 1));
  return lengths;
}

class TStreamWriter {
 public:
  // value's n lowest bits, lowest first.
  void Bits(std::uint32_t value, unsigned n) {
    for (unsigned i = 0; i < n; ++i) Bit((value >> i) & 1);
  }
  // A codeword of n bits: its highest bit first.
  void Codeword(std::uint32_t codeword, unsigned n) {
    for (unsigned i = n; i-- > 0;) Bit((codeword >> i) & 1);
  }
  void ToByte() {
    while (FCount != 0) Bit(0);
  }
  void Byte(std::uint8_t b) { Bits(b, 8); }

  // A block header; a fixed block also takes the fixed codes.
  void Head(bool final, unsigned type) {
    Bits(final ? 1 : 0, 1);
    Bits(type, 2);
    if (type == 1) Fixed();
  }
  void Stored(bool final, const Bytes& data) {
    Head(final, 0);
    ToByte();
    Bits(static_cast<std::uint32_t>(data.size()), 16);
    Bits(static_cast<std::uint32_t>(~data.size() & 0xFFFF), 16);
    for (std::uint8_t b : data) Byte(b);
  }
  // A dynamic block's header: the precode's lengths (for symbols 0-18,
  // HCLEN + 4 of them sent), then HLIT + 257 literal/length and HDIST + 1
  // distance lengths told by precode symbols. The codes that the symbols
  // describe become the block's.
  void Dynamic(bool final, unsigned literals, unsigned distances,
               const std::vector<TLengthSymbol>& symbols,
               const std::vector<std::uint8_t>& precode = UsualPrecode(), unsigned sent = 19) {
    static const unsigned order[19] = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                       11, 4,  12, 3, 13, 2, 14, 1, 15};
    Head(final, 2);
    Bits(literals - 257, 5);
    Bits(distances - 1, 5);
    Bits(sent - 4, 4);
    for (unsigned i = 0; i < sent; ++i) Bits(precode[order[i]], 3);
    const std::vector<std::uint32_t> codewords = CanonicalCodewords(precode);
    std::vector<std::uint8_t> lengths;
    for (const TLengthSymbol& s : symbols) {
      Codeword(codewords[s.Symbol], precode[s.Symbol]);
      if (s.Symbol == 16) {
        Bits(s.Extra, 2);
        const std::uint8_t last = lengths.empty() ? 0 : lengths.back();
        lengths.insert(lengths.end(), 3 + s.Extra, last);
      } else if (s.Symbol == 17) {
        Bits(s.Extra, 3);
        lengths.insert(lengths.end(), 3 + s.Extra, 0);
      } else if (s.Symbol == 18) {
        Bits(s.Extra, 7);
        lengths.insert(lengths.end(), 11 + s.Extra, 0);
      } else {
        lengths.push_back(static_cast<std::uint8_t>(s.Symbol));
      }
    }
    lengths.resize(literals + distances);
    Codes(std::vector<std::uint8_t>(lengths.begin(), lengths.begin() + literals),
          std::vector<std::uint8_t>(lengths.begin() + literals, lengths.end()));
  }
  // The fixed codes, all 288 and 32 symbols.
  void Fixed() {
    std::vector<std::uint8_t> literals(288, 8);
    std::fill(literals.begin() + 144, literals.begin() + 256, 9);
    std::fill(literals.begin() + 256, literals.begin() + 280, 7);
    Codes(literals, std::vector<std::uint8_t>(32, 5));
  }

  // Symbols under the current codes.
  void Symbol(unsigned s) { Codeword(FLiteralCodewords.at(s), FLiteralLengths.at(s)); }
  void Distance(unsigned s) { Codeword(FDistanceCodewords.at(s), FDistanceLengths.at(s)); }
  void Literal(std::uint8_t b) { Symbol(b); }
  void Literals(const char* text) {
    while (*text != '\0') Literal(static_cast<std::uint8_t>(*text++));
  }
  void End() { Symbol(256); }
  void Match(unsigned length, unsigned distance) {
    const TRange l = LengthRange(length);
    Symbol(l.Symbol);
    Bits(length - l.Base, l.Extra);
    const TRange d = DistanceRange(distance);
    Distance(d.Symbol);
    Bits(distance - d.Base, d.Extra);
  }

  // The bits written so far.
  std::uint64_t BitCount() const { return std::uint64_t{FBytes.size()} * 8 + FCount; }
  // The deflate bytes so far; a partial last byte filled with zeros.
  Bytes Deflated() const {
    Bytes b = FBytes;
    if (FCount != 0) b.push_back(FPartial);
    return b;
  }

 private:
  void Bit(unsigned bit) {
    FPartial = static_cast<std::uint8_t>(FPartial | bit << FCount);
    if (++FCount == 8) {
      FBytes.push_back(FPartial);
      FPartial = 0;
      FCount = 0;
    }
  }
  void Codes(const std::vector<std::uint8_t>& literals,
             const std::vector<std::uint8_t>& distances) {
    FLiteralLengths = literals;
    FDistanceLengths = distances;
    FLiteralCodewords = CanonicalCodewords(literals);
    FDistanceCodewords = CanonicalCodewords(distances);
  }

  Bytes FBytes;
  std::uint8_t FPartial = 0;
  unsigned FCount = 0;
  std::vector<std::uint8_t> FLiteralLengths, FDistanceLengths;
  std::vector<std::uint32_t> FLiteralCodewords, FDistanceCodewords;
};

// A zlib stream around deflate bytes: the header (78 01 unless given), the
// bytes, and the Adler-32 of what zlib's raw inflate makes of them, which
// is 1 when it makes nothing.
inline Bytes ZlibAround(const Bytes& deflated,
                        std::pair<std::uint8_t, std::uint8_t> header = {0x78, 0x01}) {
  const Bytes made = testkit::Inflate(deflated, nullptr, std::size_t{1} << 26, -MAX_WBITS);
  const uLong sum = adler32(adler32(0, nullptr, 0), made.data(), static_cast<uInt>(made.size()));
  Bytes stream(2 + deflated.size());
  stream[0] = header.first;
  stream[1] = header.second;
  std::copy(deflated.begin(), deflated.end(), stream.begin() + 2);
  for (int shift = 24; shift >= 0; shift -= 8) {
    stream.push_back(static_cast<std::uint8_t>(sum >> shift));
  }
  return stream;
}

}  // namespace inflatetest
