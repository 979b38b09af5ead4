// The chunks of one zlib stream decoded on several threads: block starts
// found by trial, chunks decoded with window markers, windows passed on in
// order, markers resolved and Adler-32 summed a chunk per thread.
#include "deflate/ZoInflateParallel.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>

#include "deflate/ZoChecksums.h"
#include "deflate/ZoDeflateFormat.h"
#include "deflate/ZoInflate.h"
#include "deflate/ZoInflateKernels.h"
#include "deflate/ZoInflateLoop.h"
#include "deflate/ZoInflateTables.h"
#include "runtime/Memory.h"
#include "runtime/Processors.h"

namespace zoimage {

namespace {

using E = TInflateEntry;

constexpr std::uint64_t LiteralMask = (1u << InflateLiteralRootBits) - 1;
constexpr std::uint64_t DistanceMask = (1u << InflateDistanceRootBits) - 1;
constexpr std::uint64_t NoStart = ~std::uint64_t{0};

// A chunk's output as 16-bit symbols: a byte below 256, else window byte
// (symbol - 256) of the 32 KiB before the chunk.
constexpr std::uint16_t FirstMarker = 256;
// Symbols decoded between two looks at whether the last window holds a
// marker still; once it holds none, the chunk goes on in bytes.
constexpr std::size_t MarkerCheckEvery = 65536;
// The most 16-bit symbols one chunk may hold: a chunk of markers through
// and through (a run copied from its window) is left undecided instead.
constexpr std::size_t MostMarkedSymbols = std::size_t{16} << 20;
// Room past the limit of a decode: the longest match, and what a match copy
// writes past its end.
constexpr std::size_t RoomPastLimit = DeflateMaxMatch + 64;
// Symbols a trial decodes of the block after a candidate start.
constexpr unsigned TrialSymbols = 32768;

// A buffer of trivially copyable elements in pages of its own, taken from
// the system and given back whole: the chunks are made on many threads and
// freed on one, which would leave a heap holding each thread's most. Pages
// reserved and not touched cost no memory.
template <class T>
class TGrowable {
 public:
  TGrowable() = default;
  ~TGrowable() { Release(); }
  TGrowable(const TGrowable&) = delete;
  TGrowable& operator=(const TGrowable&) = delete;

  T* Data() { return FData; }
  const T* Data() const { return FData; }
  std::size_t Capacity() const { return FCapacity; }
  // Room for count elements, the first used of them kept; false when the
  // memory cannot be had.
  bool Reserve(std::size_t count, std::size_t used) {
    if (count <= FCapacity) return true;
    const std::size_t grown = std::max(count, 2 * FCapacity);
    if (grown > SIZE_MAX / sizeof(T)) return false;
    void* p = AllocatePages(grown * sizeof(T));
    if (p == nullptr) return false;
    if (used > 0) std::memcpy(p, FData, used * sizeof(T));
    Release();
    FData = static_cast<T*>(p);
    FCapacity = grown;
    return true;
  }
  void Release() {
    if (FData != nullptr) FreePages(FData, FCapacity * sizeof(T));
    FData = nullptr;
    FCapacity = 0;
  }

 private:
  T* FData = nullptr;
  std::size_t FCapacity = 0;
};

// The bits of the stream from any bit on: fast where 8 bytes are left, else
// byte by byte, reading zeros past the end and counting them, so that a
// stream cut short is known once those bits are used.
struct TReader {
  TInflateBits B{};
  const std::uint8_t* Start;
  const std::uint8_t* End;
  std::size_t Padded = 0;

  TReader(const std::uint8_t* stream, std::size_t size, std::uint64_t bit)
      : Start(stream), End(stream + size) {
    B.In = stream + bit / 8;
    Refill();
    DropBits(B, static_cast<unsigned>(bit % 8));
  }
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
  void DropToByte() { DropBits(B, B.Count & 7); }
  bool Overrun() const { return B.Count < 8 * Padded; }
  std::uint64_t Position() const {
    return (static_cast<std::uint64_t>(B.In - Start) + Padded) * 8 - B.Count;
  }
  // The whole bytes held go back to the input, which a stored block's bytes
  // are copied from.
  void ReturnBytes() {
    B.In -= B.Count / 8 - Padded;
    B.Bits = 0;
    B.Count = 0;
    Padded = 0;
  }
};

struct TCodes {
  std::uint32_t Literals[InflateLiteralTableSize];
  std::uint32_t Distances[InflateDistanceTableSize];
};

enum class THead : std::uint8_t { Stored, Codes, Refused };

struct TBlock {
  bool Final = false;
  std::uint32_t StoredLength = 0;
  const std::uint32_t* Literals = nullptr;
  const std::uint32_t* Distances = nullptr;
};

// A block's header, refused where zlib's inflate refuses it. A stored
// block's bytes are then next in the input.
THead ReadBlockHead(TReader& r, TBlock& block, TCodes& codes) {
  const std::uint32_t head = r.Take(3);
  if (r.Overrun()) return THead::Refused;
  block.Final = (head & 1) != 0;
  switch (head >> 1) {
    case 0: {
      r.DropToByte();
      const std::uint32_t length = r.Take(16);
      const std::uint32_t complement = r.Take(16);
      if (r.Overrun() || length != (~complement & 0xFFFF)) return THead::Refused;
      r.ReturnBytes();
      block.StoredLength = length;
      return THead::Stored;
    }
    case 1:
      block.Literals = FixedLiteralTable();
      block.Distances = FixedDistanceTable();
      return THead::Codes;
    case 2:
      break;
    default:
      return THead::Refused;
  }
  const unsigned literals = r.Take(5) + 257;
  const unsigned distances = r.Take(5) + 1;
  const unsigned precodes = r.Take(4) + 4;
  if (literals > DeflateLiteralCodes || distances > DeflateDistanceCodes) return THead::Refused;
  std::uint8_t precodeLengths[DeflatePrecodeCodes] = {};
  for (unsigned i = 0; i < precodes; ++i) {
    precodeLengths[DeflatePrecodeOrder[i]] = static_cast<std::uint8_t>(r.Take(3));
  }
  if (r.Overrun()) return THead::Refused;
  std::uint32_t precode[InflatePrecodeTableSize];
  if (!BuildInflateTable(TInflateCode::Precode, precodeLengths, DeflatePrecodeCodes, precode)) {
    return THead::Refused;
  }
  std::uint8_t lengths[DeflateLiteralCodes + DeflateDistanceCodes];
  const unsigned total = literals + distances;
  unsigned have = 0;
  while (have < total) {
    r.Refill();
    const std::uint32_t e = precode[r.B.Bits & (InflatePrecodeTableSize - 1)];
    DropBits(r.B, E::Drop(e));
    const std::uint32_t symbol = E::Value(e);
    if (symbol < DeflatePrecodeRepeat3To6) {
      lengths[have++] = static_cast<std::uint8_t>(symbol);
      continue;
    }
    std::uint8_t length = 0;
    unsigned repeat;
    if (symbol == DeflatePrecodeRepeat3To6) {
      if (have == 0) return THead::Refused;
      length = lengths[have - 1];
      repeat = 3 + r.Take(2);
    } else if (symbol == DeflatePrecodeZeros3To10) {
      repeat = 3 + r.Take(3);
    } else {
      repeat = 11 + r.Take(7);
    }
    if (repeat > total - have) return THead::Refused;
    std::memset(lengths + have, length, repeat);
    have += repeat;
  }
  if (r.Overrun() || lengths[DeflateEndOfBlock] == 0) return THead::Refused;
  if (!BuildInflateTable(TInflateCode::Literals, lengths, literals, codes.Literals) ||
      !BuildInflateTable(TInflateCode::Distances, lengths + literals, distances, codes.Distances)) {
    return THead::Refused;
  }
  block.Literals = codes.Literals;
  block.Distances = codes.Distances;
  return THead::Codes;
}

enum class TStop : std::uint8_t { EndOfBlock, Limit, Refused };

// One length/literal or distance codeword with its extra bits; the entry,
// or an invalid one.
inline std::uint32_t Lookup(TReader& r, const std::uint32_t* table, std::uint64_t mask) {
  std::uint32_t e = table[r.B.Bits & mask];
  if (e & E::Subtable) {
    DropBits(r.B, E::Drop(e));
    e = table[E::SubtableIndex(e, r.B.Bits)];
  }
  return e;
}

// Symbols into out, one at a time, until the end of the block or out reaches
// limit; a match may write RoomPastLimit elements past limit. origin: the
// first element a match may copy.
template <class T>
TStop DecodeSymbols(TReader& r, T*& out, const T* limit, const T* origin, const TBlock& block) {
  while (out < limit) {
    r.Refill();
    const std::uint32_t e = Lookup(r, block.Literals, LiteralMask);
    if (e & E::Invalid) return TStop::Refused;
    const std::uint32_t length = E::Decode(e, r.B.Bits);
    DropBits(r.B, E::Drop(e));
    if (r.Overrun()) return TStop::Refused;
    if (e & E::EndOfBlock) return TStop::EndOfBlock;
    if (e & E::Literal) {
      *out++ = static_cast<T>((e >> 16) & 0xFF);
      continue;
    }
    const std::uint32_t d = Lookup(r, block.Distances, DistanceMask);
    if (d & E::Invalid) return TStop::Refused;
    const std::uint32_t distance = E::Decode(d, r.B.Bits);
    DropBits(r.B, E::Drop(d));
    if (r.Overrun() || distance > static_cast<std::size_t>(out - origin)) return TStop::Refused;
    T* dst = out;
    const T* src = out - distance;
    out += length;
    constexpr std::size_t Step = 32 / sizeof(T);
    if (distance >= Step) {
      do {
        std::memcpy(dst, src, 32);
        dst += Step;
        src += Step;
      } while (dst < out);
    } else {
      for (; dst < out; ++dst, ++src) *dst = *src;
    }
  }
  return TStop::Limit;
}

// DecodeSymbols for 16-bit symbols while 8 bytes of input are left: a refill
// per turn, up to three literals of the root table in one.
TStop DecodeMarkedFast(TReader& r, std::uint16_t*& out, const std::uint16_t* limit,
                       const std::uint16_t* origin, const TBlock& block) {
  TInflateBits b = r.B;
  std::uint16_t* o = out;
  const std::uint8_t* const inLimit = r.End - 8;
  const std::uint32_t* const literals = block.Literals;
  const std::uint32_t* const distances = block.Distances;
  TStop stop = TStop::Limit;
  if (b.In > inLimit || o >= limit) return stop;
  // Every turn starts with 56 bits or more and e looked up from them, and
  // ends with one refill, from In as the turn found it.
  RefillBits(b);
  std::uint32_t e = literals[b.Bits & LiteralMask];
  while (b.In <= inLimit && o < limit) {
    if (static_cast<std::int32_t>(e) < 0) {
      DropBits(b, E::Drop(e));
      *o++ = static_cast<std::uint16_t>((e >> 16) & 0xFF);
      e = literals[b.Bits & LiteralMask];
      if (static_cast<std::int32_t>(e) < 0) {
        DropBits(b, E::Drop(e));
        *o++ = static_cast<std::uint16_t>((e >> 16) & 0xFF);
        e = literals[b.Bits & LiteralMask];
        if (static_cast<std::int32_t>(e) < 0) {
          DropBits(b, E::Drop(e));
          *o++ = static_cast<std::uint16_t>((e >> 16) & 0xFF);
          e = literals[b.Bits & LiteralMask];
        }
      }
      RefillBits(b);
      continue;
    }
    if (e & E::Subtable) {
      DropBits(b, E::Drop(e));
      e = literals[E::SubtableIndex(e, b.Bits)];
    }
    if (e & (E::Invalid | E::EndOfBlock)) {
      if (e & E::Invalid) {
        stop = TStop::Refused;
      } else {
        DropBits(b, E::Drop(e));
        stop = TStop::EndOfBlock;
      }
      break;
    }
    if (e & E::Literal) {
      DropBits(b, E::Drop(e));
      *o++ = static_cast<std::uint16_t>((e >> 16) & 0xFF);
      RefillBits(b);
      e = literals[b.Bits & LiteralMask];
      continue;
    }
    const std::uint32_t length = E::Decode(e, b.Bits);
    DropBits(b, E::Drop(e));
    std::uint32_t d = distances[b.Bits & DistanceMask];
    if (d & E::Subtable) {
      DropBits(b, E::Drop(d));
      d = distances[E::SubtableIndex(d, b.Bits)];
    }
    if (d & E::Invalid) {
      stop = TStop::Refused;
      break;
    }
    const std::uint32_t distance = E::Decode(d, b.Bits);
    DropBits(b, E::Drop(d));
    if (distance > static_cast<std::size_t>(o - origin)) {
      stop = TStop::Refused;
      break;
    }
    // The next lookup goes out before the copy.
    RefillBits(b);
    e = literals[b.Bits & LiteralMask];
    std::uint16_t* dst = o;
    const std::uint16_t* src = o - distance;
    o += length;
    if (distance >= 16) {
      do {
        std::memcpy(dst, src, 32);
        dst += 16;
        src += 16;
      } while (dst < o);
    } else if (distance == 1) {
      const std::uint64_t v = std::uint64_t{*src} * 0x0001000100010001u;
      do {
        std::memcpy(dst, &v, 8);
        dst += 4;
      } while (dst < o);
    } else if (distance >= 4) {
      do {
        std::memcpy(dst, src, 8);
        dst += 4;
        src += 4;
      } while (dst < o);
    } else {
      for (; dst < o; ++dst, ++src) *dst = *src;
    }
  }
  r.B = b;
  out = o;
  return stop;
}

// The symbols of a block after a candidate start, decoded and dropped: false
// where a stream could not go on so.
bool TrialDecode(TReader& r, const TBlock& block) {
  for (unsigned n = 0; n < TrialSymbols; ++n) {
    r.Refill();
    const std::uint32_t e = Lookup(r, block.Literals, LiteralMask);
    if (e & E::Invalid) return false;
    DropBits(r.B, E::Drop(e));
    if (r.Overrun()) return false;
    if (e & E::EndOfBlock) {
      // A plausible block follows, or the trailer.
      TBlock next;
      auto codes = std::make_unique<TCodes>();
      return ReadBlockHead(r, next, *codes) != THead::Refused;
    }
    if (e & E::Literal) continue;
    const std::uint32_t d = Lookup(r, block.Distances, DistanceMask);
    if (d & E::Invalid) return false;
    DropBits(r.B, E::Drop(d));
    if (r.Overrun()) return false;
  }
  return true;
}

// A quick look at a dynamic header, from its counts on: false as soon as its
// literal/length or distance lengths are over-subscribed, which is where
// most false candidates fail.
bool LengthsMayFit(TReader& r) {
  const unsigned literals = r.Take(5) + 257;
  const unsigned distances = r.Take(5) + 1;
  const unsigned precodes = r.Take(4) + 4;
  std::uint8_t precodeLengths[DeflatePrecodeCodes] = {};
  for (unsigned i = 0; i < precodes; ++i) {
    precodeLengths[DeflatePrecodeOrder[i]] = static_cast<std::uint8_t>(r.Take(3));
  }
  std::uint32_t precode[InflatePrecodeTableSize];
  if (!BuildInflateTable(TInflateCode::Precode, precodeLengths, DeflatePrecodeCodes, precode)) {
    return false;
  }
  // Kraft's sums in units of the longest codeword's share.
  constexpr std::uint32_t Whole = 1u << DeflateMaxCodeBits;
  std::uint32_t sums[2] = {0, 0};
  const unsigned total = literals + distances;
  unsigned have = 0;
  unsigned last = 0;
  while (have < total) {
    r.Refill();
    const std::uint32_t e = precode[r.B.Bits & (InflatePrecodeTableSize - 1)];
    DropBits(r.B, E::Drop(e));
    const std::uint32_t symbol = E::Value(e);
    unsigned length = 0;
    unsigned repeat = 1;
    if (symbol < DeflatePrecodeRepeat3To6) {
      length = symbol;
    } else if (symbol == DeflatePrecodeRepeat3To6) {
      if (have == 0) return false;
      length = last;
      repeat = 3 + r.Take(2);
    } else {
      repeat = symbol == DeflatePrecodeZeros3To10 ? 3 + r.Take(3) : 11 + r.Take(7);
    }
    if (repeat > total - have) return false;
    for (unsigned k = 0; k < repeat; ++k, ++have) {
      if (length != 0) sums[have >= literals] += Whole >> length;
    }
    if (sums[0] > Whole || sums[1] > Whole) return false;
    last = length;
  }
  return !r.Overrun();
}

// The first bit in [from, to) of stream where a dynamic block that is not
// the final one can start: a header within zlib's bounds with a complete
// precode, codes zlib takes, and a plausible decode after it.
std::uint64_t FindBlockStart(const std::uint8_t* stream, std::size_t size, std::size_t from,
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
  const std::size_t last = std::min(to, size >= 16 ? size - 16 : 0);
  auto codes = std::make_unique<TCodes>();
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
      TReader quick(stream, size, bit + 3);
      if (!LengthsMayFit(quick)) continue;
      TReader r(stream, size, bit);
      TBlock block;
      if (ReadBlockHead(r, block, *codes) != THead::Codes) continue;
      if (TrialDecode(r, block)) return bit;
    }
  }
  return NoStart;
}

// One chunk: from StartBit (a block's start) to EndBit (the next chunk's
// start; NoStart: the stream's end, its trailer read).
struct TChunk {
  std::uint64_t StartBit = 0;
  std::uint64_t EndBit = NoStart;
  std::uint32_t Trailer = 0;
  // The window's 32 KiB of markers, then the chunk's symbols.
  TGrowable<std::uint16_t> Marked;
  std::size_t MarkedSize = 0;
  // Once the last window of symbols holds no marker: that window in bytes,
  // then the chunk's bytes after it.
  TGrowable<std::uint8_t> Plain;
  std::size_t PlainSize = 0;
  std::size_t PlainHint = 0;  // the bytes the chunk is likely to make
  // Filled in order: the window before the chunk, the bytes of it that
  // exist, where the chunk's bytes go, their Adler-32.
  std::unique_ptr<std::uint8_t[]> Window;
  std::uint32_t WindowValid = 0;
  std::uint64_t Offset = 0;
  std::uint32_t Adler = 1;

  // Another chunk in the same buffers, whose pages are then touched once.
  void Restart(std::uint64_t startBit, std::uint64_t endBit, std::size_t plainHint) {
    StartBit = startBit;
    EndBit = endBit;
    Trailer = 0;
    MarkedSize = 0;
    PlainSize = 0;
    PlainHint = plainHint;
    Window.reset();
    WindowValid = 0;
    Adler = 1;
  }

  // Once resolved: the marked symbols' bytes, over the front of Marked.
  std::uint8_t* ResolvedBytes() { return reinterpret_cast<std::uint8_t*>(Marked.Data()); }
  const std::uint8_t* ResolvedBytes() const {
    return reinterpret_cast<const std::uint8_t*>(Marked.Data());
  }

  std::size_t MarkedOwn() const { return MarkedSize - DeflateWindowSize; }
  std::size_t PlainOwn() const { return PlainSize == 0 ? 0 : PlainSize - DeflateWindowSize; }
};

TInflateLoopFunction BestLoop() {
#if ZO_INFLATE_X86
  switch (TInflater::BestPath()) {
    case TInflatePath::AVX2:
      return &InflateLoopAVX2;
    case TInflatePath::SSE2:
      return &InflateLoopSSE2;
    default:
      break;
  }
#endif
  return &InflateLoopPortable;
}

class TChunkDecoder {
 public:
  TChunkDecoder(const std::uint8_t* stream, std::size_t size, TChunk& chunk)
      : FReader(stream, size, chunk.StartBit), FChunk(chunk), FLoop(BestLoop()) {}

  bool Run() {
    TChunk& c = FChunk;
    if (!c.Marked.Reserve(DeflateWindowSize + MarkerCheckEvery + RoomPastLimit, 0)) return false;
    for (std::uint32_t j = 0; j < DeflateWindowSize; ++j) {
      c.Marked.Data()[j] = static_cast<std::uint16_t>(FirstMarker + j);
    }
    c.MarkedSize = DeflateWindowSize;
    FNextCheck = c.MarkedSize + MarkerCheckEvery;
    auto codes = std::make_unique<TCodes>();
    for (;;) {
      if (c.EndBit != NoStart && FReader.Position() >= c.EndBit) {
        return FReader.Position() == c.EndBit;
      }
      TBlock block;
      const THead head = ReadBlockHead(FReader, block, *codes);
      if (head == THead::Refused) return false;
      // The final block belongs to the last chunk alone.
      if (block.Final && c.EndBit != NoStart) return false;
      if (!(head == THead::Stored ? CopyStored(block.StoredLength) : DecodeBlock(block))) {
        return false;
      }
      if (block.Final) return ReadTrailer();
    }
  }

 private:
  bool CopyStored(std::uint32_t length) {
    TChunk& c = FChunk;
    if (static_cast<std::size_t>(FReader.End - FReader.B.In) < length) return false;
    const std::uint8_t* from = FReader.B.In;
    FReader.B.In += length;
    if (c.PlainSize == 0) {
      if (!c.Marked.Reserve(c.MarkedSize + length + RoomPastLimit, c.MarkedSize)) return false;
      std::uint16_t* to = c.Marked.Data() + c.MarkedSize;
      for (std::uint32_t i = 0; i < length; ++i) to[i] = from[i];
      c.MarkedSize += length;
      return true;
    }
    if (!c.Plain.Reserve(c.PlainSize + length + RoomPastLimit, c.PlainSize)) return false;
    std::memcpy(c.Plain.Data() + c.PlainSize, from, length);
    c.PlainSize += length;
    return true;
  }

  bool DecodeBlock(const TBlock& block) {
    TChunk& c = FChunk;
    while (c.PlainSize == 0) {
      if (c.MarkedSize >= FNextCheck && !LookForMarkers()) return false;
      if (c.PlainSize != 0) break;
      if (!c.Marked.Reserve(FNextCheck + RoomPastLimit, c.MarkedSize)) return false;
      std::uint16_t* out = c.Marked.Data() + c.MarkedSize;
      std::uint16_t* const limit = c.Marked.Data() + FNextCheck;
      TStop stop = DecodeMarkedFast(FReader, out, limit, c.Marked.Data(), block);
      if (stop == TStop::Limit && out < limit) {
        // Near the end of the input.
        stop = DecodeSymbols<std::uint16_t>(FReader, out, limit, c.Marked.Data(), block);
      }
      c.MarkedSize = static_cast<std::size_t>(out - c.Marked.Data());
      if (stop != TStop::Limit) return stop == TStop::EndOfBlock;
    }
    return DecodePlain(block);
  }

  // Goes on in bytes when the last window of symbols holds no marker;
  // false when the chunk grows too long in markers.
  bool LookForMarkers() {
    TChunk& c = FChunk;
    const std::uint16_t* tail = c.Marked.Data() + c.MarkedSize - DeflateWindowSize;
    std::uint16_t high = 0;
    for (std::size_t i = 0; i < DeflateWindowSize; ++i) high |= tail[i] & 0xFF00;
    if (high == 0) {
      if (!c.Plain.Reserve(std::max(c.PlainHint, std::size_t{1} << 20), 0)) return false;
      for (std::size_t i = 0; i < DeflateWindowSize; ++i) {
        c.Plain.Data()[i] = static_cast<std::uint8_t>(tail[i]);
      }
      c.PlainSize = DeflateWindowSize;
      return true;
    }
    FNextCheck = c.MarkedSize + MarkerCheckEvery;
    return c.MarkedSize <= MostMarkedSymbols;
  }

  bool DecodePlain(const TBlock& block) {
    TChunk& c = FChunk;
    for (;;) {
      if (c.Plain.Capacity() - c.PlainSize < 2 * RoomPastLimit &&
          !c.Plain.Reserve(2 * c.Plain.Capacity(), c.PlainSize)) {
        return false;
      }
      std::uint8_t* const data = c.Plain.Data();
      std::uint8_t* const limit = data + c.Plain.Capacity() - RoomPastLimit;
      std::uint8_t* out = data + c.PlainSize;
      TInflateLoop loop{FReader.B,      FReader.End - 8, out, limit - DeflateMaxMatch, data,
                        block.Literals, block.Distances};
      TInflateLoopStop stop = TInflateLoopStop::Bounds;
      if (FReader.End - FReader.B.In >= 8) {
        stop = FLoop(loop);
        FReader.B = loop.Bits;
        out = loop.Out;
      }
      TStop careful = TStop::Limit;
      if (stop == TInflateLoopStop::Bounds) {
        // Near the end of the input, or of the room: symbol by symbol.
        careful = DecodeSymbols<std::uint8_t>(FReader, out, limit, data, block);
      }
      c.PlainSize = static_cast<std::size_t>(out - data);
      if (stop == TInflateLoopStop::EndOfBlock || careful == TStop::EndOfBlock) return true;
      if (stop == TInflateLoopStop::Refused || careful == TStop::Refused) return false;
      if (!c.Plain.Reserve(2 * c.Plain.Capacity(), c.PlainSize)) return false;
    }
  }

  bool ReadTrailer() {
    FReader.DropToByte();
    std::uint32_t sum = 0;
    for (int i = 0; i < 4; ++i) sum = sum << 8 | FReader.Take(8);
    FChunk.Trailer = sum;
    return !FReader.Overrun();
  }

  TReader FReader;
  TChunk& FChunk;
  TInflateLoopFunction FLoop;
  std::size_t FNextCheck = 0;
};

// The byte a symbol stands for, given the window before its chunk; false for
// a marker into bytes before the stream's first.
inline bool Resolve(std::uint16_t symbol, const std::uint8_t* window, std::uint32_t firstValid,
                    std::uint8_t& byte) {
  if (symbol < FirstMarker) {
    byte = static_cast<std::uint8_t>(symbol);
    return true;
  }
  const std::uint32_t at = symbol - FirstMarker;
  byte = window[at];
  return at >= firstValid;
}

// The window after chunk c, from the window before it: the last 32 KiB of
// the window and the chunk's bytes. A marker into bytes before the stream's
// first is passed on unknown: such bytes lie before every known one, and
// WriteChunk refuses any the chunk itself names.
void PassWindowOn(const TChunk& c, std::uint8_t* next) {
  const std::uint32_t firstValid = DeflateWindowSize - c.WindowValid;
  std::size_t need = DeflateWindowSize;
  const std::size_t fromPlain = std::min<std::size_t>(need, c.PlainOwn());
  if (fromPlain > 0) {
    std::memcpy(next + need - fromPlain, c.Plain.Data() + c.PlainSize - fromPlain, fromPlain);
  }
  need -= fromPlain;
  // The bytes in plain begin with the last window of the marked symbols.
  const std::uint16_t* from = c.Marked.Data() + c.MarkedSize - need;
  for (std::size_t i = 0; i < need; ++i) Resolve(from[i], c.Window.get(), firstValid, next[i]);
}

// The marked symbols' bytes, in place: byte i over the front of the
// buffer, which holds the window's markers and symbols at least i before
// symbol i; and the Adler-32 of all the chunk's bytes. False for a marker
// into bytes before the stream's first.
bool ResolveChunk(TChunk& c) {
  const std::uint32_t firstValid = DeflateWindowSize - c.WindowValid;
  const std::size_t n = c.MarkedOwn();
  const std::uint16_t* const marked = c.Marked.Data() + DeflateWindowSize;
  if (firstValid > 0) {
    // Markers into bytes before the stream's first.
    for (std::size_t k = 0; k < n; ++k) {
      if (marked[k] >= FirstMarker && marked[k] < FirstMarker + firstValid) return false;
    }
  }
  std::uint8_t* const out = c.ResolvedBytes();
  // Every symbol's byte in one table: a load per symbol, no branch.
  std::uint8_t bytes[FirstMarker + DeflateWindowSize];
  for (unsigned s = 0; s < FirstMarker; ++s) bytes[s] = static_cast<std::uint8_t>(s);
  std::memcpy(bytes + FirstMarker, c.Window.get(), DeflateWindowSize);
  // Most symbols are bytes: 16 at a time without a lookup where none is a
  // marker. Each 16 are loaded before their bytes are stored.
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    std::uint16_t v[16];
    std::memcpy(v, marked + i, sizeof v);
    std::uint16_t any = 0;
    for (std::size_t j = 0; j < 16; ++j) any |= v[j];
    std::uint8_t b[16];
    if (any < FirstMarker) {
      for (std::size_t j = 0; j < 16; ++j) b[j] = static_cast<std::uint8_t>(v[j]);
    } else {
      for (std::size_t j = 0; j < 16; ++j) b[j] = bytes[v[j]];
    }
    std::memcpy(out + i, b, sizeof b);
  }
  for (; i < n; ++i) {
    const std::uint16_t v = marked[i];
    out[i] = bytes[v];
  }
  c.Adler = Adler32Update(1, out, n);
  if (c.PlainOwn() > 0) {
    c.Adler = Adler32Combine(
        c.Adler, Adler32Update(1, c.Plain.Data() + DeflateWindowSize, c.PlainOwn()), c.PlainOwn());
  }
  return true;
}

}  // namespace

// The state of one parallel read:
//   Going     -> Going      a batch is read out while the next one is decoded
//   Going     -> Accepted   the last batch read out, its trailer the bytes' Adler-32
//   Going     -> Undecided  a chunk not the stream's own decode, or no memory
// Held at once: the batch being read out (resolved) and the one decoded
// after it (still in markers), each of Batch chunks.
struct TParallelInflateReader::TState {
  using TBatch = std::vector<std::unique_ptr<TChunk>>;

  const std::uint8_t* Stream;
  std::size_t Size;
  std::int32_t Threads;
  std::size_t Batch = 2;
  std::size_t RangeBytes = 0;
  std::size_t PlainHint = 0;
  std::vector<std::uint64_t> Starts;
  std::size_t NextStart = 0;               // the first chunk not decoded yet
  TBatch Reading;                          // resolved, in order
  TBatch Decoded;                          // decoded, their windows not yet known
  TBatch Spare;                            // read out, their buffers for the next chunks
  std::size_t ReadChunk = 0;               // in Reading
  std::size_t ReadAt = 0;                  // bytes of that chunk given
  std::unique_ptr<std::uint8_t[]> Window;  // the 32 KiB before Decoded's first chunk
  std::uint32_t WindowValid = 0;
  std::uint32_t Adler = 1;
  TParallelStatus Status = TParallelStatus::Going;

  TBatch DecodeNext(std::atomic<bool>& failed, std::size_t resolveCount,
                    const std::function<void(std::size_t)>& resolve) {
    TBatch chunks;
    for (; chunks.size() < Batch && NextStart < Starts.size(); ++NextStart) {
      if (Spare.empty()) {
        chunks.push_back(std::make_unique<TChunk>());
      } else {
        chunks.push_back(std::move(Spare.back()));
        Spare.pop_back();
      }
      chunks.back()->Restart(Starts[NextStart],
                             NextStart + 1 < Starts.size() ? Starts[NextStart + 1] : NoStart,
                             PlainHint);
    }
    const std::size_t decodes = chunks.size();
    RunParallel(static_cast<std::int32_t>(decodes + resolveCount), Threads, [&](std::int32_t i) {
      if (failed.load(std::memory_order_relaxed)) return;
      const auto k = static_cast<std::size_t>(i);
      if (k < decodes) {
        TChunkDecoder decoder(Stream, Size, *chunks[k]);
        if (!decoder.Run()) failed.store(true, std::memory_order_relaxed);
      } else {
        resolve(k - decodes);
      }
    });
    return chunks;
  }

  // The chunks of Reading go to Spare.
  void Retire() {
    for (auto& c : Reading) {
      if (c != nullptr) Spare.push_back(std::move(c));
    }
    Reading.clear();
  }

  // Reading is done with: Decoded becomes it, resolved beside the next
  // batch's decode.
  void Advance() {
    Retire();
    ReadChunk = 0;
    ReadAt = 0;
    if (Decoded.empty()) {
      Status = TParallelStatus::Undecided;
      return;
    }
    // The windows, in order.
    for (const auto& c : Decoded) {
      c->Window = std::move(Window);
      c->WindowValid = WindowValid;
      const std::uint64_t own = c->MarkedOwn() + c->PlainOwn();
      Window = std::make_unique<std::uint8_t[]>(DeflateWindowSize);
      PassWindowOn(*c, Window.get());
      WindowValid =
          static_cast<std::uint32_t>(std::min<std::uint64_t>(DeflateWindowSize, WindowValid + own));
    }
    std::atomic<bool> failed{false};
    TBatch resolving = std::move(Decoded);
    Decoded = DecodeNext(failed, resolving.size(), [&](std::size_t k) {
      if (!ResolveChunk(*resolving[k])) failed.store(true, std::memory_order_relaxed);
    });
    if (failed.load()) {
      Status = TParallelStatus::Undecided;
      return;
    }
    for (const auto& c : resolving) {
      c->Window.reset();
      Adler = Adler32Combine(Adler, c->Adler, c->MarkedOwn() + c->PlainOwn());
    }
    if (Decoded.empty() && resolving.back()->Trailer != Adler) {
      Status = TParallelStatus::Undecided;
      return;
    }
    Reading = std::move(resolving);
  }
};

TParallelInflateReader::TParallelInflateReader(const std::uint8_t* stream, std::size_t size,
                                               std::int32_t threads, std::size_t rangeBytes,
                                               std::uint64_t expected)
    : F(std::make_unique<TState>()) {
  TState& s = *F;
  s.Stream = stream;
  s.Size = size;
  s.Threads = ThreadLimit(threads);
  s.Batch = static_cast<std::size_t>(std::max(s.Threads, 2));
  s.Status = TParallelStatus::Undecided;
  if (rangeBytes == 0) {
    if (size < ParallelInflateLeast || s.Threads < ParallelInflateLeastThreads) return;
    // Stored data gain nothing on several threads.
    if (size > 2 && (stream[2] & 6) == 0) return;
    // Short enough that a large stream passes in several batches, long
    // enough that the work of a chunk's start is small beside its decode.
    rangeBytes =
        std::clamp<std::size_t>(size / (4 * s.Batch), std::size_t{256} << 10, std::size_t{2} << 20);
    if (expected > 0) {
      // With the size the stream inflates to: the two batches held take a
      // quarter of a byte for each byte made, in ranges short enough for a batch
      // of a chunk a thread where they can be. A chunk holds at most two
      // bytes for each byte it makes (16-bit symbols through and through),
      // and the window's markers.
      const double ratio = static_cast<double>(expected) / static_cast<double>(size);
      constexpr double WindowCost = DeflateWindowSize * sizeof(std::uint16_t);
      const double budget = static_cast<double>(expected) / 8;  // a batch's
      const double perThread = budget / static_cast<double>(s.Batch) - WindowCost;
      rangeBytes =
          std::clamp<std::size_t>(static_cast<std::size_t>(std::max(perThread, 0.0) / (2 * ratio)),
                                  std::size_t{128} << 10, rangeBytes);
      const double chunkCost = 2 * ratio * static_cast<double>(rangeBytes) + WindowCost;
      s.Batch = std::clamp<std::size_t>(static_cast<std::size_t>(budget / chunkCost), 2, s.Batch);
      s.PlainHint = static_cast<std::size_t>(
          std::min(2 * ratio * static_cast<double>(rangeBytes), double{64 << 20}));
    }
  }
  if (size < 2) return;
  // The zlib header as TInflater takes it; anything else is its to refuse.
  const std::uint32_t method = stream[0];
  const std::uint32_t flags = stream[1];
  if ((method << 8 | flags) % 31 != 0 || (method & 15) != 8 || (method >> 4) > 7 ||
      (flags & 0x20) != 0) {
    return;
  }
  const std::size_t ranges = (size + rangeBytes - 1) / rangeBytes;
  if (ranges < 2 || ranges > INT32_MAX) return;
  s.RangeBytes = rangeBytes;
  s.Status = TParallelStatus::Going;
}

TParallelInflateReader::~TParallelInflateReader() = default;

bool TParallelInflateReader::Start() {
  TState& s = *F;
  if (s.Status != TParallelStatus::Going) return false;
  // A start for every range after the first, where one is found: first
  // those of the first two batches, then the rest while the first batch
  // decodes.
  const std::size_t ranges = (s.Size + s.RangeBytes - 1) / s.RangeBytes;
  std::vector<std::uint64_t> found(ranges, NoStart);
  found[0] = 16;
  const auto find = [&](std::size_t k) {
    const std::size_t from = k * s.RangeBytes;
    found[k] = FindBlockStart(s.Stream, s.Size, from, std::min(s.Size, from + s.RangeBytes));
  };
  std::size_t early = std::min(ranges, 2 * s.Batch + 2);
  RunParallel(static_cast<std::int32_t>(early - 1), s.Threads,
              [&](std::int32_t k) { find(static_cast<std::size_t>(k) + 1); });
  const auto collect = [&](std::size_t to) {
    s.Starts.clear();
    for (std::size_t k = 0; k < to; ++k) {
      if (found[k] != NoStart) s.Starts.push_back(found[k]);
    }
  };
  collect(early);
  // The first batch's chunks must all end where the next one starts.
  if (early < ranges && s.Starts.size() <= s.Batch) {
    RunParallel(static_cast<std::int32_t>(ranges - early), s.Threads,
                [&](std::int32_t k) { find(early + static_cast<std::size_t>(k)); });
    early = ranges;
    collect(ranges);
  }
  if (s.Starts.size() < 2) {
    s.Status = TParallelStatus::Undecided;
    return false;
  }
  s.Window = std::make_unique<std::uint8_t[]>(DeflateWindowSize);
  std::atomic<bool> failed{false};
  s.Decoded = s.DecodeNext(failed, ranges - early, [&](std::size_t k) { find(early + k); });
  collect(ranges);
  if (!failed.load()) s.Advance();
  if (failed.load() || s.Status != TParallelStatus::Going) {
    s.Status = TParallelStatus::Undecided;
    return false;
  }
  return true;
}

std::size_t TParallelInflateReader::Read(std::uint8_t* dest, std::size_t count) {
  TState& s = *F;
  std::size_t given = 0;
  while (given < count && s.Status == TParallelStatus::Going) {
    if (s.ReadChunk == s.Reading.size()) {
      if (s.Decoded.empty()) {
        // The last batch is read out; its trailer matched.
        s.Reading.clear();
        s.Status = TParallelStatus::Accepted;
        break;
      }
      s.Advance();
      continue;
    }
    const TChunk& c = *s.Reading[s.ReadChunk];
    const std::size_t marked = c.MarkedOwn();
    const std::size_t own = marked + c.PlainOwn();
    const std::size_t n = std::min(count - given, own - s.ReadAt);
    std::size_t done = 0;
    if (s.ReadAt < marked) {
      done = std::min(n, marked - s.ReadAt);
      std::memcpy(dest + given, c.ResolvedBytes() + s.ReadAt, done);
    }
    if (done < n) {
      std::memcpy(dest + given + done,
                  c.Plain.Data() + DeflateWindowSize + (s.ReadAt + done - marked), n - done);
    }
    given += n;
    s.ReadAt += n;
    if (s.ReadAt == own) {
      s.Spare.push_back(std::move(s.Reading[s.ReadChunk]));
      ++s.ReadChunk;
      s.ReadAt = 0;
    }
  }
  return given;
}

TParallelStatus TParallelInflateReader::Finish() {
  TState& s = *F;
  while (s.Status == TParallelStatus::Going) {
    s.ReadChunk = s.Reading.size();
    if (s.Decoded.empty()) {
      s.Reading.clear();
      s.Status = TParallelStatus::Accepted;
      break;
    }
    s.Advance();
  }
  return s.Status;
}

TParallelStatus TParallelInflateReader::Status() const { return F->Status; }

bool InflateParallel(const std::uint8_t* stream, std::size_t size, std::vector<std::uint8_t>& out,
                     std::int32_t threads, std::size_t rangeBytes) {
  TParallelInflateReader reader(stream, size, threads, rangeBytes);
  if (!reader.Start()) return false;
  out.clear();
  // Grown a step at a time; the bytes made are rarely more than 4 times the
  // stream.
  std::size_t step = std::max<std::size_t>(std::size_t{1} << 20, size);
  for (;;) {
    const std::size_t have = out.size();
    if (step > out.max_size() - have) return false;
    out.resize(have + step);
    const std::size_t got = reader.Read(out.data() + have, step);
    out.resize(have + got);
    if (got < step) break;
    step = std::min<std::size_t>(2 * step, std::size_t{64} << 20);
  }
  return reader.Status() == TParallelStatus::Accepted;
}

}  // namespace zoimage
