// What every inflater reads the same way: the one careful bit reader, the
// zlib header's check, a block's head (stored, fixed or dynamic, with the
// refusals of zlib 1.2.13) and the trailer. TInflater, the chunk decoder
// and the block finder all read through these.
#pragma once

#include <cstddef>
#include <cstdint>

#include "deflate/ZoInflateLoop.h"
#include "deflate/ZoInflateTables.h"

namespace zoimage {

// The bits of a stream from any bit on: fast where 8 bytes are left, else
// byte by byte, reading zeros past the end and counting them, so that a
// stream cut short is known once those bits are used.
struct TInflateBitReader {
  TInflateBits B{};
  const std::uint8_t* Start;
  const std::uint8_t* End;
  std::size_t Padded = 0;  // zero bytes read past the end

  TInflateBitReader(const std::uint8_t* stream, std::size_t size, std::uint64_t bit = 0)
      : Start(stream), End(stream + size) {
    B.In = stream + bit / 8;
    if (bit % 8 != 0) {
      Refill();
      DropBits(B, static_cast<unsigned>(bit % 8));
    }
  }
  // Tops the bits up to 56 or more.
  void Refill() {
    if (End - B.In >= 8) {
      RefillBits(B);
      return;
    }
    while (B.Count < 56) {
      std::uint64_t byte = 0;
      if (B.In < End) {
        byte = *B.In++;
      } else {
        ++Padded;
      }
      B.Bits |= byte << B.Count;
      B.Count += 8;
    }
  }
  std::uint32_t Take(unsigned n) {
    if (B.Count < n) Refill();
    const auto v = static_cast<std::uint32_t>(B.Bits & ((std::uint64_t{1} << n) - 1));
    DropBits(B, n);
    return v;
  }
  // Bits come in whole bytes, so the count held says where a byte starts.
  void DropToByte() { DropBits(B, B.Count & 7); }
  // Bits past the end of the stream have been used.
  bool Overrun() const { return B.Count < 8 * Padded; }
  // The next bit to use, counted from the stream's first.
  std::uint64_t Position() const {
    return (static_cast<std::uint64_t>(B.In - Start) + Padded) * 8 - B.Count;
  }
  // The whole bytes held go back to the input, which a stored block's bytes
  // are copied from.
  // IN: at a byte's start.
  void ReturnBytes() {
    B.In -= B.Count / 8 - Padded;
    B.Bits = 0;
    B.Count = 0;
    Padded = 0;
  }
};

// The entry of the next length/literal or distance codeword, its subtable's
// where it has one (the root bits then dropped), or an invalid one.
inline std::uint32_t InflateLookup(TInflateBits& b, const std::uint32_t* table,
                                   std::uint64_t mask) {
  std::uint32_t e = table[b.Bits & mask];
  if (e & TInflateEntry::Subtable) {
    DropBits(b, TInflateEntry::Drop(e));
    e = table[TInflateEntry::SubtableIndex(e, b.Bits)];
  }
  return e;
}

// The two bytes of a zlib header as zlib takes them: the check, method 8, a
// window of 32 KiB or less, no preset dictionary.
bool ZlibHeaderAccepted(std::uint8_t method, std::uint8_t flags);

// A dynamic block's own tables.
struct TInflateCodes {
  std::uint32_t Literals[InflateLiteralTableSize];
  std::uint32_t Distances[InflateDistanceTableSize];
};

// How a literal/length table is made: one literal an entry, or two where
// they fit (PairInflateLiterals), for TInflater's fast loop.
enum class TLiteralEntries : std::uint8_t { Single, Paired };

enum class TBlockHeadVerdict : std::uint8_t { Stored, Codes, Refused };

struct TBlockHead {
  bool Final = false;
  std::uint32_t StoredLength = 0;
  const std::uint32_t* Literals = nullptr;
  const std::uint32_t* Distances = nullptr;
};

// A block's head from the reader's place on, refused where zlib's inflate
// refuses it. Stored: its bytes are next in the input (the reader's bits
// given back). Codes: the tables are the fixed ones or codes'.
TBlockHeadVerdict ReadBlockHead(TInflateBitReader& r, TBlockHead& head, TInflateCodes& codes,
                                TLiteralEntries entries);

// The Adler-32 sum after the final block, from the next byte's start.
// False when the stream ends first.
bool ReadZlibTrailer(TInflateBitReader& r, std::uint32_t& sum);

}  // namespace zoimage
