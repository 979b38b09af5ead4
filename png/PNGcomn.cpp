// The PNG container: signature, chunk-type table, CRC-32 and chunk loading.
#include "png/PNGcomn.h"

#include <algorithm>
#include <cstring>

#include "deflate/ZoChecksums.h"
#include "runtime/Memory.h"
#include "runtime/Pieces.h"
#include "runtime/Streams.h"

namespace zoimage {

const std::uint8_t PNGSignature[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};

namespace {

// The kinds' codes, four letters each, in kind order.
constexpr char ChunkTypeText[] =
    "IHDRcHRMgAMAsBITPLTEbKGDhISTtRNSoFFspHYsIDATtIMEsCALtEXtzTXtIENDsRGBiCCPiTXtsPLTUnkn";
static_assert(sizeof(ChunkTypeText) == 84 + 1);

}  // namespace

#define ZO_CODE(i)                                                                  \
  {                                                                                 \
    ChunkTypeText[4 * (i)], ChunkTypeText[4 * (i) + 1], ChunkTypeText[4 * (i) + 2], \
        ChunkTypeText[4 * (i) + 3]                                                  \
  }
const char ChunkTypeCodes[21][4] = {
    ZO_CODE(0),  ZO_CODE(1),  ZO_CODE(2),  ZO_CODE(3),  ZO_CODE(4),  ZO_CODE(5),  ZO_CODE(6),
    ZO_CODE(7),  ZO_CODE(8),  ZO_CODE(9),  ZO_CODE(10), ZO_CODE(11), ZO_CODE(12), ZO_CODE(13),
    ZO_CODE(14), ZO_CODE(15), ZO_CODE(16), ZO_CODE(17), ZO_CODE(18), ZO_CODE(19), ZO_CODE(20),
};
#undef ZO_CODE

const char* const PNGTypeName = "Portable Network Graphics";
const char* const PNGExtensions = "png";

const char* const SInvalidChunkLength = "Invalid chunklength";
const char* const SChunkExceedsStream = "Chunk length exceeds stream length";
const char* const SCRCCheckFailed = "CRC check failed";
const char* const SChunkHeadTruncated = "Unexpected end of stream in chunk header";
const char* const SChunkCRCTruncated = "Unexpected end of stream in chunk CRC";
const char* const SChunkOverLimit = "Chunk of %u bytes is over the caller's limit of %u bytes";

constexpr std::array<std::uint32_t, 256> CRCTable = CRC32ByteTable();
static_assert(CRCTable[1] == 0x77073096u && CRCTable[255] == 0x2D02EF8Du);

TChunkKind ChunkKindOf(const char code[4]) {
  for (int k = ckIHDR; k < ckUnknown; ++k) {
    if (std::memcmp(code, ChunkTypeCodes[k], 4) == 0) return static_cast<TChunkKind>(k);
  }
  return ckUnknown;
}

bool IsCriticalChunk(const char code[4]) {
  const auto first = static_cast<unsigned char>(code[0]);
  return first >= 0x41 && first <= 0x5A;
}

void TChunkBuffer::SetSize(std::uint32_t n) {
  if (n > Capacity) {
    Data.reset();
    Capacity = 0;
    Data = NewArray<std::uint8_t>(n);
    Capacity = n;
  }
  Length = n;
}

void FillCRCTable() {}

// The same values as CRCTable one byte at a time, on the fastest path the
// processor has.
std::uint32_t CRCUpdate(std::uint32_t crc, const void* bytes, std::int32_t count) {
  if (count <= 0) return crc;
  return CRC32Update(crc, bytes, static_cast<std::size_t>(count));
}

namespace {

// Folds length bytes into crc, without inverting at either end.
std::uint32_t FoldCRC(std::uint32_t crc, const std::uint8_t* data, std::uint32_t length) {
  ForEachPiece(length, [&](std::int64_t offset, std::int32_t count) {
    crc = CRCUpdate(crc, data + offset, count);
  });
  return crc;
}

}  // namespace

std::uint32_t ChunkCRC(const char code[4], const std::uint8_t* data, std::uint32_t length) {
  return FoldCRC(CRCUpdate(All1Bits, code, 4), data, length) ^ All1Bits;
}

namespace {

// Storage for a chunk of unknown extent grows by at least this much per step.
constexpr std::uint32_t ChunkGrowthBlock = 1u << 20;

[[noreturn]] void RaiseChunkError(const char* message) { throw PNGImageException(message); }

// Reads until count bytes arrived or the stream delivers nothing more.
std::int32_t ReadFully(TStream& stream, void* buffer, std::int32_t count) {
  auto* p = static_cast<std::uint8_t*>(buffer);
  std::int32_t got = 0;
  while (got < count) {
    const std::int32_t n = stream.Read(p + got, count - got);
    if (n <= 0) break;
    got += n;
  }
  return got;
}

// Bytes left in stream, or -1 when the stream cannot tell.
std::int64_t RemainingBytes(TStream& stream) {
  const std::int64_t size = stream.Size();
  if (size < 0) return -1;
  const std::int64_t position = stream.Position();
  if (position < 0) return -1;
  return std::max<std::int64_t>(size - position, 0);
}

// Replaces the storage by one of newCapacity bytes that keeps the first keep
// bytes; used only while a chunk of unknown extent arrives.
void GrowKeeping(TChunkBuffer& chunk, std::uint32_t newCapacity, std::uint32_t keep) {
  std::unique_ptr<std::uint8_t[]> grown = NewArray<std::uint8_t>(newCapacity);
  if (keep > 0) std::memcpy(grown.get(), chunk.Data.get(), keep);
  chunk.Data = std::move(grown);
  chunk.Capacity = newCapacity;
}

// Reads the head and returns the checked length; the type code and index are
// stored in chunk.
std::uint32_t ReadChunkHead(TStream& stream, TChunkBuffer& chunk, std::uint32_t lengthLimit) {
  std::uint8_t head[8];
  if (ReadFully(stream, head, 8) != 8) RaiseChunkError(SChunkHeadTruncated);
  const std::uint32_t length = GetBig32(head);
  std::memcpy(chunk.TypeCode, head + 4, 4);
  chunk.TypeIndex = ChunkKindOf(chunk.TypeCode);
  if (length > MaxChunkLength) RaiseChunkError(SInvalidChunkLength);
  if (length > lengthLimit) {
    throw ELimitExceeded(FormatText(SChunkOverLimit, length, lengthLimit));
  }
  return length;
}

// Fills chunk.Data with length bytes. A stream of known size must hold them
// before any storage is taken; otherwise storage grows as the data arrives, so
// that a lying length field costs no more memory than the stream has bytes.
void ReadChunkData(TStream& stream, TChunkBuffer& chunk, std::uint32_t length) {
  const std::int64_t remaining = RemainingBytes(stream);
  if (remaining >= 0 && remaining < length) RaiseChunkError(SChunkExceedsStream);
  if (remaining >= 0 || length <= chunk.Capacity) {
    chunk.SetSize(length);
    const auto n = static_cast<std::int32_t>(length);
    if (ReadFully(stream, chunk.Data.get(), n) != n) RaiseChunkError(SChunkExceedsStream);
    return;
  }
  std::uint32_t got = 0;
  while (got < length) {
    if (got == chunk.Capacity) {
      const std::uint64_t capacity = chunk.Capacity;
      const std::uint64_t wanted = std::max(capacity * 2, capacity + ChunkGrowthBlock);
      GrowKeeping(chunk, static_cast<std::uint32_t>(std::min<std::uint64_t>(wanted, length)), got);
    }
    const std::uint32_t room = std::min(chunk.Capacity, length) - got;
    const std::int32_t n = stream.Read(chunk.Data.get() + got, static_cast<std::int32_t>(room));
    if (n <= 0) RaiseChunkError(SChunkExceedsStream);
    got += static_cast<std::uint32_t>(n);
  }
  chunk.Length = length;
}

// Appends length bytes of stream to the end of target, growing it by at least
// half its capacity at a time so that many small chunks cost few copies.
void AppendChunkData(TStream& stream, TMemoryStream& target, std::uint32_t length) {
  const std::int64_t remaining = RemainingBytes(stream);
  if (remaining >= 0 && remaining < length) RaiseChunkError(SChunkExceedsStream);
  const std::int64_t start = target.Size();
  std::int64_t got = 0;
  while (got < length) {
    const std::int64_t step =
        remaining >= 0 ? length : std::min<std::int64_t>(length - got, ChunkGrowthBlock);
    const std::int64_t needed = start + got + step;
    if (needed > target.Capacity()) {
      target.Reserve(std::max(needed, target.Capacity() + target.Capacity() / 2));
    }
    target.SetSize(needed);
    const std::int32_t n =
        ReadFully(stream, target.Memory() + start + got, static_cast<std::int32_t>(step));
    got += n;
    if (n != step) {
      target.SetSize(start + got);
      target.SetPosition(start + got);
      RaiseChunkError(SChunkExceedsStream);
    }
  }
  target.SetPosition(start + got);
}

void CheckChunkCRC(TStream& stream, std::uint32_t computed) {
  std::uint8_t stored[4];
  if (ReadFully(stream, stored, 4) != 4) RaiseChunkError(SChunkCRCTruncated);
  if (GetBig32(stored) != computed) RaiseChunkError(SCRCCheckFailed);
}

// Folds the next count bytes of stream into crc through a small buffer, so
// that what they cost in memory is the buffer's size, whatever count says.
std::uint32_t FoldPassingBytes(TStream& stream, std::uint32_t crc, std::uint32_t count) {
  std::uint8_t buffer[16384];
  while (count > 0) {
    const auto step = static_cast<std::int32_t>(std::min<std::uint32_t>(count, sizeof buffer));
    const std::int32_t n = stream.Read(buffer, step);
    if (n <= 0) RaiseChunkError(SChunkExceedsStream);
    crc = CRCUpdate(crc, buffer, n);
    count -= static_cast<std::uint32_t>(n);
  }
  return crc;
}

}  // namespace

void LoadChunk(TStream& stream, TChunkBuffer& chunk) { LoadChunk(stream, chunk, nullptr); }

void LoadChunk(TStream& stream, TChunkBuffer& chunk, TMemoryStream* appendDataTo,
               std::uint32_t lengthLimit) {
  const std::uint32_t length = LoadChunkHead(stream, chunk, lengthLimit);
  LoadChunkData(stream, chunk, length, appendDataTo);
}

std::uint32_t LoadChunkHead(TStream& stream, TChunkBuffer& chunk, std::uint32_t lengthLimit) {
  return ReadChunkHead(stream, chunk, lengthLimit);
}

void LoadChunkData(TStream& stream, TChunkBuffer& chunk, std::uint32_t length,
                   TMemoryStream* appendDataTo, std::uint32_t heldBytes) {
  if (appendDataTo != nullptr && chunk.TypeIndex == ckIDAT) {
    const std::int64_t start = appendDataTo->Size();
    AppendChunkData(stream, *appendDataTo, length);
    chunk.Length = length;
    CheckChunkCRC(stream, ChunkCRC(chunk.TypeCode, appendDataTo->Memory() + start, length));
    return;
  }
  if (length <= heldBytes) {
    ReadChunkData(stream, chunk, length);
    CheckChunkCRC(stream, ChunkCRC(chunk.TypeCode, chunk.Data.get(), length));
    return;
  }
  const std::int64_t remaining = RemainingBytes(stream);
  if (remaining >= 0 && remaining < length) RaiseChunkError(SChunkExceedsStream);
  ReadChunkData(stream, chunk, heldBytes);
  std::uint32_t crc = FoldCRC(CRCUpdate(All1Bits, chunk.TypeCode, 4), chunk.Data.get(), heldBytes);
  crc = FoldPassingBytes(stream, crc, length - heldBytes);
  chunk.Length = length;
  CheckChunkCRC(stream, crc ^ All1Bits);
}

void CheckChunkDataFits(TStream& stream, std::uint32_t length) {
  const std::int64_t remaining = RemainingBytes(stream);
  if (remaining >= 0 && remaining < length) RaiseChunkError(SChunkExceedsStream);
}

void CheckChunkCRCField(TStream& stream, std::uint32_t computed) {
  CheckChunkCRC(stream, computed);
}

void PNGcomnStartup() { FillCRCTable(); }

void PNGcomnShutdown() {}

}  // namespace zoimage
