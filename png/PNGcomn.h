// The PNG container shared by reader and writer: signature, chunk types,
// header layout, the chunk buffer and the loading of one chunk, CRC-32 and
// the file's big-endian fields.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>

#include "image/Zoimage.h"
#include "runtime/ByteOrder.h"

namespace zoimage {

class TStream;
class TMemoryStream;

extern const std::uint8_t PNGSignature[8];
// The format's names in the image handler registry, for reader and writer.
extern const char* const PNGTypeName;
extern const char* const PNGExtensions;

// clang-format off
enum TChunkKind : std::uint8_t {
  ckIHDR, ckcHRM, ckgAMA, cksBIT, ckPLTE, ckbKGD, ckhIST, cktRNS, ckoFFs, ckpHYs, ckIDAT,
  cktIME, cksCAL, cktEXt, ckzTXt, ckIEND, cksRGB, ckiCCP, ckiTXt, cksPLT, ckUnknown,
};
// clang-format on

// Four letters per kind, in kind order: "IHDR", "cHRM", ..., "Unkn".
extern const char ChunkTypeCodes[21][4];

// The type index of four type bytes; ckUnknown when none of rows 0-19 matches.
TChunkKind ChunkKindOf(const char code[4]);
// Critical: the first byte is a capital letter A to Z.
bool IsCriticalChunk(const char code[4]);

// The 13 IHDR bytes, field for field.
struct TPNGHeader {
  std::uint32_t Width = 0;
  std::uint32_t Height = 0;
  std::uint8_t BitDepth = 0;
  std::uint8_t ColorType = 0;
  std::uint8_t Compression = 0;
  std::uint8_t Filter = 0;
  std::uint8_t Interlace = 0;
};

// One chunk, reused for every chunk its reader or writer handles. The data
// storage only grows: a longer chunk replaces it without copying.
struct TChunkBuffer {
  std::uint32_t Capacity = 0;
  std::uint32_t Length = 0;
  std::uint32_t CRC = 0;  // the writer's computed CRC, in file byte order
  char TypeCode[4] = {0, 0, 0, 0};
  std::unique_ptr<std::uint8_t[]> Data;
  TChunkKind TypeIndex = ckIHDR;

  // Makes room for n data bytes (old bytes not kept) and sets Length := n.
  void SetSize(std::uint32_t n);
};

ZO_DECLARE_EXCEPTION(PNGImageException, ZoImageException);
// What a caller's lowered limit refuses (SChunkOverLimit, SPixelsOverLimit):
// the file may be sound, only larger than the caller allows.
ZO_DECLARE_EXCEPTION(ELimitExceeded, PNGImageException);

// Messages of the container level, given in PNGcomn.cpp.
extern const char* const SInvalidChunkLength;
extern const char* const SChunkExceedsStream;
extern const char* const SCRCCheckFailed;
extern const char* const SChunkHeadTruncated;  // the stream ends inside a chunk head
extern const char* const SChunkCRCTruncated;   // the stream ends inside a CRC field
extern const char* const SChunkOverLimit;      // a chunk over the caller's limit

inline constexpr std::uint32_t All1Bits = 0xFFFFFFFFu;
// A compile-time constant, so that no caller depends on a start-up step.
extern const std::array<std::uint32_t, 256> CRCTable;
// Nothing left to fill: kept for callers of the module start-up.
void FillCRCTable();
// Folds count bytes into crc, without inverting at either end.
std::uint32_t CRCUpdate(std::uint32_t crc, const void* bytes, std::int32_t count);
// The chunk CRC over the type code and the data (inverted at both ends).
std::uint32_t ChunkCRC(const char code[4], const std::uint8_t* data, std::uint32_t length);

// The value whose bytes in memory are those of v in the file: how the
// writer's header and chunk CRC keep their fields.
inline std::uint32_t FileOrder32(std::uint32_t v) {
  std::uint8_t bytes[4];
  PutBig32(bytes, v);
  std::uint32_t r;
  std::memcpy(&r, bytes, sizeof r);
  return r;
}

// Reverse the byte order.
inline std::uint16_t SwapBytes16(std::uint16_t v) {
  return static_cast<std::uint16_t>(v << 8 | v >> 8);
}
inline std::uint32_t SwapBytes32(std::uint32_t v) {
  return v << 24 | (v & 0xFF00u) << 8 | (v >> 8 & 0xFF00u) | v >> 24;
}

// Reads the next chunk of stream into chunk: length and type, data, CRC, with
// the container's checks. Raises PNGImageException.
void LoadChunk(TStream& stream, TChunkBuffer& chunk);
// The largest chunk length the container allows.
inline constexpr std::uint32_t MaxChunkLength = 0x7FFFFFFFu;
// The same, except that the data of an IDAT chunk go straight to the end of
// appendDataTo (its position ends there) instead of into chunk's storage; the
// CRC is still checked over them. chunk.Length is the data length. After a
// failure the bytes that arrived may stay appended. Null appendDataTo: as above.
// A length above lengthLimit (and not above MaxChunkLength) fails with SChunkOverLimit.
void LoadChunk(TStream& stream, TChunkBuffer& chunk, TMemoryStream* appendDataTo,
               std::uint32_t lengthLimit = MaxChunkLength);
// LoadChunk in two steps, for a reader that decides from the head how much
// of the data it holds: the head (length limit as above) returns the
// checked length; then the data and the CRC, of which only the first
// heldBytes stay in chunk's storage. The rest pass through a small buffer
// on their way to the CRC, so that a chunk whose data are not wanted costs
// no memory whatever its length says. chunk.Length is the whole length.
std::uint32_t LoadChunkHead(TStream& stream, TChunkBuffer& chunk,
                            std::uint32_t lengthLimit = MaxChunkLength);
void LoadChunkData(TStream& stream, TChunkBuffer& chunk, std::uint32_t length,
                   TMemoryStream* appendDataTo, std::uint32_t heldBytes = MaxChunkLength);
// For a reader that takes a chunk's data piece by piece after its head: the
// stream, where it knows its size, holds length more bytes (else
// SChunkExceedsStream, as LoadChunkData refuses); after the data, the stored
// CRC is computed's (SChunkCRCTruncated, SCRCCheckFailed).
void CheckChunkDataFits(TStream& stream, std::uint32_t length);
void CheckChunkCRCField(TStream& stream, std::uint32_t computed);

// Module start-up of PNGcomn.
void PNGcomnStartup();
void PNGcomnShutdown();

// A pixel's sample bytes, first byte lowest.
using TSampleValue = std::uint64_t;

}  // namespace zoimage
