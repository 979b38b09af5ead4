// Test-only: a deflate or zlib stream taken apart into its blocks and their
// symbols, so that a parse or a block coder can be compared with what zlib
// itself wrote. Slow and plain; inputs are trusted to be small test streams.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "deflate/ZoDeflateBlocks.h"

using namespace zoimage;

// Literals and matches share the one list Symbols: a literal has Distance 0 and its byte as Value,
// a match its distance and its length less 3. The end-of-block code is not recorded, so an empty
// fixed block has no symbols either.
struct TDecodedBlock {
  TDeflateBlockKind Kind = TDeflateBlockKind::Stored;
  bool Last = false;
  std::vector<TDeflateSymbol> Symbols;  // none for a stored block
  std::uint64_t InputOffset = 0;        // where its bytes start in the output
  std::uint32_t InputLength = 0;        // the bytes it decodes to
  std::uint64_t StartBit = 0;           // its header's first bit in the deflate data
  std::uint64_t EndBit = 0;             // after its last bit (a stored block's bytes)
};

// When Error is set, Blocks holds only the blocks finished before it, while Output may also hold
// bytes of the block that failed. A wrong Adler-32 is found last, so there both are whole.
struct TDecodedStream {
  std::vector<TDecodedBlock> Blocks;
  std::vector<std::uint8_t> Output;
  std::size_t DeflateOffset = 0;  // 2 in a zlib stream: StartBit counts from there
  std::string Error;              // empty when the stream decoded to its end
};

namespace deflate_tokens {

// Reads bits in deflate's order, the lowest bit of each byte first. It borrows the bytes, which
// must outlive it.
class TBitReader {
 public:
  TBitReader(const std::uint8_t* data, std::size_t size) : FData(data), FSize(size) {}
  // Past the end: 0, and Overrun() turns true.
  int Bit() {
    // The position stays at the end once the bytes run out, and FOverrun is never cleared, so
    // callers can read a whole block and ask once afterwards.
    if (FPosition / 8 >= FSize) {
      FOverrun = true;
      return 0;
    }
    const int bit = (FData[FPosition / 8] >> (FPosition % 8)) & 1;
    ++FPosition;
    return bit;
  }
  // The first bit read is the lowest of the value: the bits 1, 1, 0 give 3. A count of 0 reads
  // nothing and gives 0, which the symbols without extra bits rely on.
  unsigned Bits(int count) {
    unsigned value = 0;
    for (int i = 0; i < count; ++i) value |= static_cast<unsigned>(Bit()) << i;
    return value;
  }
  // Rounds up to the next multiple of 8 and leaves a multiple alone: 3 becomes 8, 8 stays 8.
  void AlignToByte() { FPosition = (FPosition + 7) & ~std::uint64_t{7}; }
  std::uint64_t Position() const { return FPosition; }
  bool Overrun() const { return FOverrun; }

 private:
  const std::uint8_t* FData;
  std::size_t FSize;
  std::uint64_t FPosition = 0;
  bool FOverrun = false;
};

// A canonical code decoded one bit at a time: counts per length, symbols in
// code order.
class TCanonicalCode {
 public:
  // Lengths must be 0 to 15, 0 meaning no codeword. False comes back only for an over-subscribed
  // code; an incomplete one passes, as a lone distance codeword must, and its unused patterns make
  // Decode give -1.
  bool Assign(const std::uint8_t* lengths, int count) {
    for (int& c : FCounts) c = 0;
    FSymbols.assign(static_cast<std::size_t>(count), 0);
    for (int n = 0; n < count; ++n) ++FCounts[lengths[n]];
    // Symbols without a codeword must not count, or they would shift the offsets and the sum
    // below.
    FCounts[0] = 0;
    // offsets[b] is where the symbols of length b begin in FSymbols. Filling by rising n keeps the
    // symbols of one length in ascending order, which is what makes the code canonical.
    int offsets[16] = {};
    for (int bits = 1; bits < 15; ++bits) offsets[bits + 1] = offsets[bits] + FCounts[bits];
    for (int n = 0; n < count; ++n) {
      if (lengths[n] != 0) FSymbols[static_cast<std::size_t>(offsets[lengths[n]]++)] = n;
    }
    // left is the number of codewords still free at each length. Lengths 1, 1, 1 give 2 - 3 = -1,
    // too many; lengths 1, 2 leave one free at two bits.
    int left = 1;
    for (int bits = 1; bits <= 15; ++bits) {
      left = 2 * left - FCounts[bits];
      if (left < 0) return false;
    }
    return true;
  }
  // Codewords arrive highest bit first, unlike the numbers Bits reads. first is the lowest
  // codeword of the current length and index its place in FSymbols. With lengths 1, 2, 2 for a, b,
  // c, the bits 1, 1 miss at length 1, then give code 3, first 2, index 1: FSymbols[2], which is
  // c.
  int Decode(TBitReader& in) const {
    int code = 0;
    int first = 0;
    int index = 0;
    for (int bits = 1; bits <= 15; ++bits) {
      code |= in.Bit();
      const int count = FCounts[bits];
      if (code - first < count) return FSymbols[static_cast<std::size_t>(index + code - first)];
      index += count;
      first = (first + count) << 1;
      code <<= 1;
      // Tested after the match, so a codeword filled up with zeros from past the end is still
      // returned; the caller finds the overrun flag set.
      if (in.Overrun()) return -1;
    }
    return -1;
  }

 private:
  int FCounts[16] = {};
  std::vector<int> FSymbols;
};

// Indexed by symbol - 257, with the extra bits added to the base: symbol 270 has base 23 and 2
// extra bits, so lengths 23 to 26.
constexpr int LengthBase[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr int LengthExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
// Indexed by the distance symbol. The last, 29, reaches 24577 + 8191 = 32768, the whole window.
constexpr int DistanceBase[30] = {1,    2,    3,    4,    5,    7,    9,    13,    17,    25,
                                  33,   49,   65,   97,   129,  193,  257,  385,   513,   769,
                                  1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
constexpr int DistanceExtra[30] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                   6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
// The lengths of the precode are sent in this order, so that the rarely used ones come last and
// can be left out; those left out stay 0.
constexpr std::uint8_t PrecodeOrder[19] = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                           11, 4,  12, 3, 13, 2, 14, 1, 15};

// Reads the head of a dynamic block: three counts, the precode, then the code lengths written in
// it. On true, in stands at the block's first symbol; on false, error says why.
inline bool DecodeCodes(TBitReader& in, TCanonicalCode& literals, TCanonicalCode& distances,
                        std::string& error) {
  const int literalCount = static_cast<int>(in.Bits(5)) + 257;
  const int distanceCount = static_cast<int>(in.Bits(5)) + 1;
  const int precodeCount = static_cast<int>(in.Bits(4)) + 4;
  std::uint8_t precodeLengths[19] = {};
  for (int i = 0; i < precodeCount; ++i) precodeLengths[PrecodeOrder[i]] = in.Bits(3) & 7;
  TCanonicalCode precode;
  if (!precode.Assign(precodeLengths, 19)) {
    error = "bad precode";
    return false;
  }
  // The largest counts the fields can state are 288 and 32, together 320.
  std::uint8_t lengths[320] = {};
  int n = 0;
  // Literal/length and distance lengths form one list, so a repeat may run from the first kind
  // into the second.
  while (n < literalCount + distanceCount) {
    const int symbol = precode.Decode(in);
    if (symbol < 0) {
      error = "bad code length";
      return false;
    }
    int repeat = 1;
    // Symbols 0 to 15 are lengths themselves; 16 repeats the length before, 17 and 18 write zeros.
    std::uint8_t value = static_cast<std::uint8_t>(symbol);
    if (symbol == 16) {
      if (n == 0) {
        error = "repeat with no length";
        return false;
      }
      value = lengths[n - 1];
      repeat = 3 + static_cast<int>(in.Bits(2));
    } else if (symbol == 17) {
      value = 0;
      repeat = 3 + static_cast<int>(in.Bits(3));
    } else if (symbol == 18) {
      value = 0;
      repeat = 11 + static_cast<int>(in.Bits(7));
    }
    // Tested before the writes, which keeps n within lengths.
    if (n + repeat > literalCount + distanceCount) {
      error = "too many code lengths";
      return false;
    }
    while (repeat-- > 0) lengths[n++] = value;
  }
  if (!literals.Assign(lengths, literalCount) ||
      !distances.Assign(lengths + literalCount, distanceCount)) {
    error = "oversubscribed code";
    return false;
  }
  return true;
}

}  // namespace deflate_tokens

// Decodes data, a raw deflate stream or (zlib true) a zlib stream, whose
// Adler-32 is then checked too.
inline TDecodedStream DecodeDeflateTokens(const std::uint8_t* data, std::size_t size, bool zlib) {
  using namespace deflate_tokens;
  TDecodedStream result;
  if (zlib) {
    // Six bytes are the two of the header and the four of the Adler-32. The header read as a
    // big-endian number must divide by 31: 0x789C is 30876 = 31 * 996.
    if (size < 6 || (data[0] & 0x0F) != 8 || ((data[0] << 8) | data[1]) % 31 != 0) {
      result.Error = "bad zlib header";
      return result;
    }
    result.DeflateOffset = 2;
  }
  TBitReader in(data + result.DeflateOffset, size - result.DeflateOffset);
  TCanonicalCode staticLiterals;
  TCanonicalCode staticDistances;
  {
    std::uint8_t lengths[288];
    // 286 and 287 have codewords only to make the fixed code complete; the test for symbols above
    // 285 turns them away.
    for (int n = 0; n < 288; ++n) lengths[n] = n < 144 ? 8 : n < 256 ? 9 : n < 280 ? 7 : 8;
    staticLiterals.Assign(lengths, 288);
    std::uint8_t distanceLengths[30];
    // The 30 codewords leave two five-bit patterns unused, so a fixed distance 30 or 31 comes out
    // of Decode as -1.
    for (auto& l : distanceLengths) l = 5;
    staticDistances.Assign(distanceLengths, 30);
  }
  std::vector<std::uint8_t>& out = result.Output;
  for (bool last = false; !last;) {
    TDecodedBlock block;
    block.StartBit = in.Position();
    block.InputOffset = out.size();
    last = in.Bit() != 0;
    block.Last = last;
    const unsigned type = in.Bits(2);
    if (type == 0) {
      block.Kind = TDeflateBlockKind::Stored;
      in.AlignToByte();
      const unsigned length = in.Bits(16);
      const unsigned check = in.Bits(16);
      // The second number is the first with its 16 bits inverted: 3 goes with 0xFFFC.
      if ((length ^ 0xFFFF) != check) {
        result.Error = "bad stored length";
        return result;
      }
      for (unsigned i = 0; i < length; ++i) out.push_back(static_cast<std::uint8_t>(in.Bits(8)));
    } else if (type == 3) {
      result.Error = "bad block type";
      return result;
    } else {
      block.Kind = type == 1 ? TDeflateBlockKind::Static : TDeflateBlockKind::Dynamic;
      TCanonicalCode dynamicLiterals;
      TCanonicalCode dynamicDistances;
      if (type == 2 && !DecodeCodes(in, dynamicLiterals, dynamicDistances, result.Error)) {
        return result;
      }
      const TCanonicalCode& literals = type == 1 ? staticLiterals : dynamicLiterals;
      const TCanonicalCode& distances = type == 1 ? staticDistances : dynamicDistances;
      for (;;) {
        const int symbol = literals.Decode(in);
        if (symbol < 0 || symbol > 285) {
          result.Error = "bad literal/length code";
          return result;
        }
        if (symbol == 256) break;
        if (symbol < 256) {
          block.Symbols.push_back({0, static_cast<std::uint8_t>(symbol)});
          out.push_back(static_cast<std::uint8_t>(symbol));
          continue;
        }
        // The order of reading is fixed by the format: length symbol, its extra bits, distance
        // symbol, its extra bits.
        const int length =
            LengthBase[symbol - 257] + static_cast<int>(in.Bits(LengthExtra[symbol - 257]));
        const int distanceSymbol = distances.Decode(in);
        if (distanceSymbol < 0 || distanceSymbol > 29) {
          result.Error = "bad distance code";
          return result;
        }
        const int distance =
            DistanceBase[distanceSymbol] + static_cast<int>(in.Bits(DistanceExtra[distanceSymbol]));
        // Checked against all the output so far, over block borders, since a match may reach into
        // earlier blocks.
        if (static_cast<std::size_t>(distance) > out.size()) {
          result.Error = "distance too far back";
          return result;
        }
        block.Symbols.push_back(
            {static_cast<std::uint16_t>(distance), static_cast<std::uint8_t>(length - 3)});
        // One byte at a time, because a match may overlap its own output: distance 1 and length 5
        // after an 'a' add five more.
        for (int i = 0; i < length; ++i) out.push_back(out[out.size() - distance]);
      }
    }
    // Zeros read past the end can look like a finished block, so it is kept only when no read
    // overran.
    if (in.Overrun()) {
      result.Error = "stream ends early";
      return result;
    }
    block.EndBit = in.Position();
    block.InputLength = static_cast<std::uint32_t>(out.size() - block.InputOffset);
    result.Blocks.push_back(std::move(block));
  }
  if (zlib) {
    in.AlignToByte();
    // The reader counts from the deflate data, hence the header's two bytes are added back.
    const std::size_t at = result.DeflateOffset + in.Position() / 8;
    if (at + 4 > size) {
      result.Error = "no Adler-32";
      return result;
    }
    // Adler-32 starts with a = 1, so no output gives 1; the single byte 97 gives a = b = 98. It is
    // stored highest byte first, unlike deflate's own numbers.
    std::uint32_t a = 1, b = 0;
    for (std::uint8_t byte : out) {
      a = (a + byte) % 65521;
      b = (b + a) % 65521;
    }
    const std::uint32_t stored = (std::uint32_t{data[at]} << 24) |
                                 (std::uint32_t{data[at + 1]} << 16) |
                                 (std::uint32_t{data[at + 2]} << 8) | data[at + 3];
    if (stored != ((b << 16) | a)) result.Error = "bad Adler-32";
  }
  return result;
}

inline TDecodedStream DecodeDeflateTokens(const std::vector<std::uint8_t>& data, bool zlib) {
  return DecodeDeflateTokens(data.data(), data.size(), zlib);
}
