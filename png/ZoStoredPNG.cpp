#include "png/ZoStoredPNG.h"

#include <algorithm>
#include <cstring>

#include "deflate/ZoChecksums.h"
#include "deflate/ZoInflateHeader.h"
#include "image/Zoimage.h"
#include "png/PNGcomn.h"
#include "runtime/ByteOrder.h"
#include "runtime/Processors.h"

namespace zoimage {

namespace {

// Bytes of the file each check task takes: large enough that a task
// outweighs its handing out, small enough to stay in a processor's cache
// from one check to the next.
constexpr std::size_t CheckPiece = std::size_t{256} << 10;
// Rows of one filter-byte task.
constexpr std::uint32_t FilterRows = 4096;

constexpr std::size_t HeaderBytes = 13;
constexpr std::size_t PaletteBytes = 3 * 256;
constexpr std::size_t ChunkFrame = 12;     // length, type and CRC
constexpr std::size_t StoredHead = 5;      // block head byte, LEN, NLEN
constexpr std::uint8_t ZlibMethod = 0x78;  // deflate, a 32 KiB window

struct TSpan {
  const std::uint8_t* Bytes;
  std::size_t Length;
};

// The zlib stream through the IDAT chunks' data, wherever chunks cut it.
class TStreamCursor {
 public:
  explicit TStreamCursor(const std::vector<TSpan>& spans) : FSpans(spans) {}
  // Copies the next count bytes; false where the stream has fewer.
  bool Take(std::uint8_t* dest, std::size_t count) {
    for (; count > 0; Settle()) {
      if (FIndex == FSpans.size()) return false;
      const std::size_t n = std::min(count, FSpans[FIndex].Length - FOffset);
      std::memcpy(dest, FSpans[FIndex].Bytes + FOffset, n);
      dest += n;
      count -= n;
      FOffset += n;
    }
    return true;
  }
  // The next count bytes as spans, appended to out; false where fewer.
  bool Pass(std::uint64_t count, std::vector<TSpan>& out) {
    for (; count > 0; Settle()) {
      if (FIndex == FSpans.size()) return false;
      const std::size_t n =
          static_cast<std::size_t>(std::min<std::uint64_t>(count, FSpans[FIndex].Length - FOffset));
      out.push_back({FSpans[FIndex].Bytes + FOffset, n});
      count -= n;
      FOffset += n;
    }
    return true;
  }
  bool AtEnd() {
    Settle();
    return FIndex == FSpans.size();
  }

 private:
  // Past spans used up (and empty ones).
  void Settle() {
    while (FIndex < FSpans.size() && FOffset == FSpans[FIndex].Length) {
      ++FIndex;
      FOffset = 0;
    }
  }
  const std::vector<TSpan>& FSpans;
  std::size_t FIndex = 0;
  std::size_t FOffset = 0;
};

struct THeaderFields {
  std::uint32_t Width;
  std::uint32_t Height;
};

// An IHDR of 8-bit indices without interlacing, of a size a palette image
// holds.
bool GoodHeader(const std::uint8_t* chunk, THeaderFields& fields) {
  if (GetBig32(chunk) != HeaderBytes || std::memcmp(chunk + 4, ChunkTypeCodes[ckIHDR], 4) != 0) {
    return false;
  }
  const std::uint8_t* d = chunk + 8;
  fields.Width = GetBig32(d);
  fields.Height = GetBig32(d + 4);
  const std::uint64_t pixels = std::uint64_t{fields.Width} * fields.Height;
  // Narrower rows are many, a piece each: left to the reader.
  return fields.Width >= 64 && fields.Height >= 1 && fields.Width <= 0x7FFFFFFFu &&
         fields.Height <= 0x7FFFFFFFu &&
         pixels <= static_cast<std::uint64_t>(MaxPaletteModePixels) && d[8] == 8 && d[9] == 3 &&
         d[10] == 0 && d[11] == 0 && d[12] == 0;
}

bool GoodPaletteHead(const std::uint8_t* chunk) {
  return GetBig32(chunk) == PaletteBytes && std::memcmp(chunk + 4, ChunkTypeCodes[ckPLTE], 4) == 0;
}

// The zlib header zlib takes without a doubt, and a stored block's head.
bool GoodZlibHeader(const std::uint8_t* h) {
  return h[0] == ZlibMethod && ZlibHeaderAccepted(h[0], h[1]);
}
bool GoodStoredHead(const std::uint8_t* h, std::uint32_t& length, bool& last) {
  length = std::uint32_t{h[1]} | std::uint32_t{h[2]} << 8;
  const std::uint32_t complement = std::uint32_t{h[3]} | std::uint32_t{h[4]} << 8;
  last = h[0] == 1;
  return h[0] <= 1 && (length ^ complement) == 0xFFFF;
}

std::uint64_t RowBytes(const THeaderFields& fields) {
  return (std::uint64_t{fields.Width} + 1) * fields.Height;
}

// A chunk's CRC in parts checked on threads, or the Adler-32 of a run of
// stored data.
struct TCRCPart {
  std::size_t Chunk;
  const std::uint8_t* Bytes;
  std::size_t Length;
  std::uint32_t Sum;
};
struct TAdlerPart {
  std::uint64_t Length;
  std::uint32_t Sum;
};

}  // namespace

bool TStoredIndexRows::MayBeStored(const std::uint8_t* head, std::size_t count,
                                   std::uint64_t fileSize) {
  constexpr std::size_t Plte = 8 + ChunkFrame + HeaderBytes;
  constexpr std::size_t Idat = Plte + ChunkFrame + PaletteBytes;
  constexpr std::size_t Needed = Idat + 8 + 2 + StoredHead;
  THeaderFields fields{};
  if (count < Needed || std::memcmp(head, PNGSignature, 8) != 0 || !GoodHeader(head + 8, fields) ||
      !GoodPaletteHead(head + Plte) ||
      std::memcmp(head + Idat + 4, ChunkTypeCodes[ckIDAT], 4) != 0 ||
      !GoodZlibHeader(head + Idat + 8)) {
    return false;
  }
  std::uint32_t length = 0;
  bool last = false;
  return GoodStoredHead(head + Idat + 10, length, last) && fileSize >= RowBytes(fields) + Needed;
}

bool TStoredIndexRows::Take(const std::uint8_t* bytes, std::size_t size, std::int32_t threads) {
  FPieces.clear();
  FRowStarts.clear();
  FWidth = FHeight = 0;

  // The chunks: IHDR, PLTE, IDAT..., IEND, and the file's end.
  if (size < 8 || std::memcmp(bytes, PNGSignature, 8) != 0) return false;
  std::vector<const std::uint8_t*> chunks;  // each at its length field
  std::vector<TSpan> data;                  // the IDAT chunks' data
  THeaderFields fields{};
  bool ended = false;
  for (std::size_t at = 8; !ended;) {
    if (size - at < ChunkFrame) return false;
    const std::uint8_t* chunk = bytes + at;
    const std::uint32_t length = GetBig32(chunk);
    if (length > MaxChunkLength || length > size - at - ChunkFrame) return false;
    const TChunkKind kind = ChunkKindOf(reinterpret_cast<const char*>(chunk + 4));
    if (chunks.empty()) {
      if (!GoodHeader(chunk, fields)) return false;
    } else if (chunks.size() == 1) {
      if (!GoodPaletteHead(chunk)) return false;
    } else if (kind == ckIDAT) {
      if (chunks.size() != data.size() + 2) return false;  // only IDATs since PLTE
      data.push_back({chunk + 8, length});
    } else if (kind == ckIEND) {
      if (data.empty() || length != 0 || size - at != ChunkFrame) return false;
      ended = true;
    } else {
      return false;
    }
    chunks.push_back(chunk);
    at += ChunkFrame + length;
  }

  // The stored blocks, through the chunks: their data as spans, in order.
  const std::uint64_t expected = RowBytes(fields);
  TStreamCursor stream(data);
  std::vector<TSpan> stored;
  std::uint64_t total = 0;
  // Blocks far shorter than an encoder makes would cost a piece each.
  const std::uint64_t mostBlocks = expected / 1024 + 2;
  std::uint64_t blocks = 0;
  std::uint8_t head[StoredHead];
  if (!stream.Take(head, 2) || !GoodZlibHeader(head)) return false;
  for (bool last = false; !last;) {
    std::uint32_t length = 0;
    if (++blocks > mostBlocks || !stream.Take(head, StoredHead) ||
        !GoodStoredHead(head, length, last)) {
      return false;
    }
    total += length;
    if (total > expected || !stream.Pass(length, stored)) return false;
  }
  std::uint8_t adler[4];
  if (total != expected || !stream.Take(adler, 4) || !stream.AtEnd()) return false;

  // The rows where they lie: the filter byte, then the pieces of the data.
  const std::uint32_t width = fields.Width;
  const std::uint32_t height = fields.Height;
  std::vector<const std::uint8_t*> filters(height);
  FRowStarts.resize(std::size_t{height} + 1);
  FPieces.reserve(std::size_t{height} + stored.size());
  std::size_t span = 0;
  std::uint64_t spanStart = 0;  // the stream offset of stored[span]
  auto place = [&](std::uint64_t at) {
    while (spanStart + stored[span].Length <= at) spanStart += stored[span++].Length;
    return stored[span].Bytes + (at - spanStart);
  };
  for (std::uint32_t y = 0; y < height; ++y) {
    std::uint64_t at = std::uint64_t{y} * (std::uint64_t{width} + 1);
    filters[y] = place(at++);
    FRowStarts[y] = static_cast<std::uint32_t>(FPieces.size());
    for (std::uint32_t column = 0; column < width;) {
      const std::uint8_t* p = place(at);
      const auto n = static_cast<std::uint32_t>(
          std::min<std::uint64_t>(spanStart + stored[span].Length - at, width - column));
      FPieces.push_back({p, column});
      column += n;
      at += n;
    }
  }
  FRowStarts[height] = static_cast<std::uint32_t>(FPieces.size());

  // The checks on threads, a piece of the file each: the CRC parts of the
  // chunks and the Adler-32 part of the stored data that lie in it, one
  // after the other while the piece is in the processor's cache; and the
  // filter bytes, some rows each.
  const std::size_t pieces = (size + CheckPiece - 1) / CheckPiece;
  auto pieceOf = [&](const std::uint8_t* p) {
    return static_cast<std::size_t>(p - bytes) / CheckPiece;
  };
  auto pieceEnd = [&](const std::uint8_t* p) {
    return bytes + std::min(size, (pieceOf(p) + 1) * CheckPiece);
  };
  std::vector<TCRCPart> crcParts;
  std::vector<std::size_t> crcStarts(pieces + 1, 0);  // each piece's first part
  for (std::size_t c = 0; c < chunks.size(); ++c) {
    const std::uint8_t* p = chunks[c] + 4;
    const std::uint8_t* const end = p + 4 + GetBig32(chunks[c]);
    for (; p < end; p = pieceEnd(p)) {
      const std::size_t n = static_cast<std::size_t>(std::min(end, pieceEnd(p)) - p);
      crcParts.push_back({c, p, n, 0});
      ++crcStarts[pieceOf(p) + 1];
    }
  }
  std::vector<TSpan> runs;  // the stored data cut where pieces end
  std::vector<std::size_t> runStarts(pieces + 1, 0);
  runs.reserve(stored.size() + pieces);
  for (const TSpan& span : stored) {
    for (const std::uint8_t* p = span.Bytes; p < span.Bytes + span.Length; p = pieceEnd(p)) {
      const std::uint8_t* const end = std::min(span.Bytes + span.Length, pieceEnd(p));
      runs.push_back({p, static_cast<std::size_t>(end - p)});
      ++runStarts[pieceOf(p) + 1];
    }
  }
  for (std::size_t k = 0; k < pieces; ++k) {
    crcStarts[k + 1] += crcStarts[k];
    runStarts[k + 1] += runStarts[k];
  }
  std::vector<TAdlerPart> adlerParts(pieces, TAdlerPart{0, 1});
  const std::uint32_t filterTasks = (height + FilterRows - 1) / FilterRows;
  std::vector<std::uint8_t> unfiltered(filterTasks, 0);
  const auto pieceTasks = static_cast<std::int32_t>(pieces);
  RunParallel(pieceTasks + static_cast<std::int32_t>(filterTasks), threads, [&](std::int32_t task) {
    if (task < pieceTasks) {
      const auto k = static_cast<std::size_t>(task);
      for (std::size_t i = crcStarts[k]; i < crcStarts[k + 1]; ++i) {
        crcParts[i].Sum = CRC32Update(0, crcParts[i].Bytes, crcParts[i].Length);
      }
      TAdlerPart& part = adlerParts[k];
      for (std::size_t r = runStarts[k]; r < runStarts[k + 1]; ++r) {
        part.Sum = Adler32Update(part.Sum, runs[r].Bytes, runs[r].Length);
        part.Length += runs[r].Length;
      }
      return;
    }
    const auto t = static_cast<std::uint32_t>(task - pieceTasks);
    const std::uint32_t end = std::min(height, (t + 1) * FilterRows);
    bool zero = true;
    for (std::uint32_t y = t * FilterRows; y < end; ++y) zero &= *filters[y] == 0;
    unfiltered[t] = zero ? 1 : 0;
  });

  bool sound = std::all_of(unfiltered.begin(), unfiltered.end(), [](std::uint8_t u) { return u; });
  std::uint32_t crc = All1Bits;
  for (std::size_t i = 0; i < crcParts.size() && sound; ++i) {
    const TCRCPart& part = crcParts[i];
    crc = CRC32Combine(crc, part.Sum, part.Length);
    if (i + 1 == crcParts.size() || crcParts[i + 1].Chunk != part.Chunk) {
      sound = (crc ^ All1Bits) == GetBig32(part.Bytes + part.Length);
      crc = All1Bits;
    }
  }
  std::uint32_t sum = 1;
  for (const TAdlerPart& part : adlerParts) sum = Adler32Combine(sum, part.Sum, part.Length);
  if (!sound || sum != GetBig32(adler)) {
    FPieces.clear();
    FRowStarts.clear();
    return false;
  }
  FWidth = static_cast<std::int32_t>(width);
  FHeight = static_cast<std::int32_t>(height);
  return true;
}

}  // namespace zoimage
