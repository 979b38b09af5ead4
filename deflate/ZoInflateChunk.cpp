// TChunkDecoder: a chunk's blocks decoded in 16-bit symbols while its
// window is unknown, then in bytes through the fast loop.
#include "deflate/ZoInflateChunk.h"

#include <new>

#include "deflate/ZoInflateHeader.h"
#include "deflate/ZoInflateKernels.h"

namespace zoimage {

namespace {

using E = TInflateEntry;

// The last window holds no marker, at the earliest, a window after the
// last marker: the decode looks again there, and at least this many
// symbols after its last look. Once it holds none, the chunk goes on in
// bytes.
constexpr std::size_t MarkerCheckLeast = 1024;
// The most 16-bit symbols one chunk may hold: a chunk of markers through
// and through (a run copied from its window) is left undecided instead.
constexpr std::size_t MostMarkedSymbols = std::size_t{16} << 20;
// Room past the limit of a decode: the longest match, and what a match copy
// writes past its end.
constexpr std::size_t RoomPastLimit = DeflateMaxMatch + 64;

// The room for bytes a chunk takes when it goes on in them.
std::size_t PlainStartBytes(std::size_t plainHint) {
  return std::max(plainHint, std::size_t{1} << 20);
}

// The room for symbols a chunk starts with: as many as it is likely to
// make, so that the symbols are rarely copied to grown room, whose pages
// would all be touched afresh. Pages reserved and never touched cost no
// memory.
std::size_t MarkedStartSymbols(std::size_t plainHint) {
  return std::max(PlainStartBytes(plainHint), 2 * DeflateWindowSize + RoomPastLimit);
}

enum class TStop : std::uint8_t { EndOfBlock, Limit, Refused };

// Symbols into out, one at a time, until the end of the block or out reaches
// limit; a match may write RoomPastLimit elements past limit. origin: the
// first element a match may copy.
template <class T>
TStop DecodeSymbols(TInflateBitReader& r, T*& out, const T* limit, const T* origin,
                    const TBlockHead& block) {
  while (out < limit) {
    r.Refill();
    const std::uint32_t e = InflateLookup(r.B, block.Literals, InflateLiteralMask);
    if (e & E::Invalid) return TStop::Refused;
    const std::uint32_t length = E::Decode(e, r.B.Bits);
    DropBits(r.B, E::Drop(e));
    if (r.Overrun()) return TStop::Refused;
    if (e & E::EndOfBlock) return TStop::EndOfBlock;
    if (e & E::Literal) {
      *out++ = static_cast<T>((e >> 16) & 0xFF);
      continue;
    }
    const std::uint32_t d = InflateLookup(r.B, block.Distances, InflateDistanceMask);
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
TStop DecodeMarkedFast(TInflateBitReader& r, std::uint16_t*& out, const std::uint16_t* limit,
                       const std::uint16_t* origin, const TBlockHead& block) {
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
  std::uint32_t e = literals[b.Bits & InflateLiteralMask];
  while (b.In <= inLimit && o < limit) {
    if (static_cast<std::int32_t>(e) < 0) {
      DropBits(b, E::Drop(e));
      *o++ = static_cast<std::uint16_t>((e >> 16) & 0xFF);
      e = literals[b.Bits & InflateLiteralMask];
      if (static_cast<std::int32_t>(e) < 0) {
        DropBits(b, E::Drop(e));
        *o++ = static_cast<std::uint16_t>((e >> 16) & 0xFF);
        e = literals[b.Bits & InflateLiteralMask];
        if (static_cast<std::int32_t>(e) < 0) {
          DropBits(b, E::Drop(e));
          *o++ = static_cast<std::uint16_t>((e >> 16) & 0xFF);
          e = literals[b.Bits & InflateLiteralMask];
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
      e = literals[b.Bits & InflateLiteralMask];
      continue;
    }
    const std::uint32_t length = E::Decode(e, b.Bits);
    DropBits(b, E::Drop(e));
    std::uint32_t d = distances[b.Bits & InflateDistanceMask];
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
    e = literals[b.Bits & InflateLiteralMask];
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

class TChunkDecoder {
 public:
  TChunkDecoder(const std::uint8_t* stream, std::size_t size, TChunk& chunk)
      : FReader(stream, size, chunk.StartBit), FChunk(chunk), FLoop(ChooseInflateLoop()) {}

  bool Run() {
    TChunk& c = FChunk;
    if (!c.Marked.Reserve(MarkedStartSymbols(c.PlainHint), 0)) return false;
    for (std::uint32_t j = 0; j < DeflateWindowSize; ++j) {
      c.Marked.Data()[j] = static_cast<std::uint16_t>(FirstMarker + j);
    }
    c.MarkedSize = DeflateWindowSize;
    FScanned = DeflateWindowSize;
    FLastMarker = DeflateWindowSize - 1;
    FNextCheck = 2 * DeflateWindowSize;
    // A chunk whose window is known before it starts is bytes throughout.
    if (c.WindowKnown.load(std::memory_order_acquire) && !GoOnInBytes()) return false;
    const std::unique_ptr<TInflateCodes> codes(new (std::nothrow) TInflateCodes);
    if (codes == nullptr) return false;
    for (;;) {
      if (c.EndBit != NoStart && FReader.Position() >= c.EndBit) {
        if (FReader.Position() != c.EndBit) return false;
        c.State = TChunkState::Decoded;
        return true;
      }
      TBlockHead block;
      const TBlockHeadVerdict head = ReadBlockHead(FReader, block, *codes, TLiteralEntries::Single);
      if (head == TBlockHeadVerdict::Refused) return false;
      // The final block belongs to the last chunk alone.
      if (block.Final && c.EndBit != NoStart) return false;
      if (!(head == TBlockHeadVerdict::Stored ? CopyStored(block.StoredLength)
                                              : DecodeBlock(block))) {
        return false;
      }
      if (block.Final) {
        if (!ReadZlibTrailer(FReader, c.Trailer)) return false;
        c.State = TChunkState::Decoded;
        return true;
      }
    }
  }

 private:
  bool CopyStored(std::uint32_t length) {
    TChunk& c = FChunk;
    if (static_cast<std::size_t>(FReader.End - FReader.B.In) < length) return false;
    const std::uint8_t* from = FReader.B.In;
    FReader.B.In += length;
    if (c.State == TChunkState::Marked) {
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

  bool DecodeBlock(const TBlockHead& block) {
    TChunk& c = FChunk;
    while (c.State == TChunkState::Marked) {
      if (c.MarkedSize >= FNextCheck && !LookForMarkers()) return false;
      if (c.State == TChunkState::Plain) break;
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

  // The last window of symbols in bytes, resolved through the window where
  // it is known, and the chunk Plain. Where the window holds bytes before
  // the stream's first, a match may not reach them (ResolveChunk refuses the
  // markers that name them).
  bool GoOnInBytes() {
    TChunk& c = FChunk;
    if (!c.Plain.Reserve(PlainStartBytes(c.PlainHint), 0)) return false;
    const std::uint16_t* tail = c.Marked.Data() + c.MarkedSize - DeflateWindowSize;
    std::uint8_t* const to = c.Plain.Data();
    FPlainFirst = 0;
    if (c.WindowKnown.load(std::memory_order_acquire)) {
      const std::uint8_t* const window = c.Window.get();
      for (std::size_t i = 0; i < DeflateWindowSize; ++i) {
        const std::uint16_t v = tail[i];
        to[i] = v < FirstMarker ? static_cast<std::uint8_t>(v) : window[v - FirstMarker];
      }
      // Tail symbol i is window byte MarkedSize - 32 KiB + i while that is
      // under 32 KiB.
      const std::size_t invalid = DeflateWindowSize - c.WindowValid;
      const std::size_t from = c.MarkedSize - DeflateWindowSize;
      FPlainFirst = invalid > from ? invalid - from : 0;
    } else {
      for (std::size_t i = 0; i < DeflateWindowSize; ++i)
        to[i] = static_cast<std::uint8_t>(tail[i]);
    }
    c.PlainSize = DeflateWindowSize;
    c.State = TChunkState::Plain;
    return true;
  }

  // Goes on in bytes when the last window of symbols holds no marker, or
  // the window is known; false when the chunk grows too long in markers.
  // Only the symbols since the last look are scanned, from their end back
  // to their last marker.
  bool LookForMarkers() {
    TChunk& c = FChunk;
    if (c.WindowKnown.load(std::memory_order_acquire)) return GoOnInBytes();
    const std::uint16_t* const symbols = c.Marked.Data();
    for (std::size_t i = c.MarkedSize; i > FScanned; --i) {
      if (symbols[i - 1] >= FirstMarker) {
        FLastMarker = i - 1;
        break;
      }
    }
    FScanned = c.MarkedSize;
    if (c.MarkedSize - FLastMarker > DeflateWindowSize) return GoOnInBytes();
    FNextCheck = std::max(FLastMarker + 1 + DeflateWindowSize, c.MarkedSize + MarkerCheckLeast);
    return c.MarkedSize <= MostMarkedSymbols;
  }

  bool DecodePlain(const TBlockHead& block) {
    TChunk& c = FChunk;
    for (;;) {
      if (c.Plain.Capacity() - c.PlainSize < 2 * RoomPastLimit &&
          !c.Plain.Reserve(2 * c.Plain.Capacity(), c.PlainSize)) {
        return false;
      }
      std::uint8_t* const data = c.Plain.Data();
      std::uint8_t* const limit = data + c.Plain.Capacity() - RoomPastLimit;
      std::uint8_t* const origin = data + FPlainFirst;
      std::uint8_t* out = data + c.PlainSize;
      TInflateLoop loop{FReader.B,      FReader.End - 8, out, limit - DeflateMaxMatch, origin,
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
        careful = DecodeSymbols<std::uint8_t>(FReader, out, limit, origin, block);
      }
      c.PlainSize = static_cast<std::size_t>(out - data);
      if (stop == TInflateLoopStop::EndOfBlock || careful == TStop::EndOfBlock) return true;
      if (stop == TInflateLoopStop::Refused || careful == TStop::Refused) return false;
      if (!c.Plain.Reserve(2 * c.Plain.Capacity(), c.PlainSize)) return false;
    }
  }

  TInflateBitReader FReader;
  TChunk& FChunk;
  TInflateLoopFunction FLoop;
  std::size_t FNextCheck = 0;
  std::size_t FPlainFirst = 0;  // the first byte of Plain a match may copy
  std::size_t FScanned = 0;     // symbols looked at for markers
  std::size_t FLastMarker = 0;  // the last marker among them
};

}  // namespace

bool ReserveChunk(TChunk& chunk, std::size_t plainHint) {
  if (chunk.Window == nullptr) {
    chunk.Window.reset(new (std::nothrow) std::uint8_t[DeflateWindowSize]);
    if (chunk.Window == nullptr) return false;
  }
  return chunk.Marked.Reserve(MarkedStartSymbols(plainHint), 0) &&
         chunk.Plain.Reserve(PlainStartBytes(plainHint), 0);
}

bool DecodeChunk(const std::uint8_t* stream, std::size_t size, TChunk& chunk) {
  ZO_ASSERT(chunk.State == TChunkState::Marked, "a chunk is decoded once after its restart");
  TChunkDecoder decoder(stream, size, chunk);
  return decoder.Run();
}

}  // namespace zoimage
