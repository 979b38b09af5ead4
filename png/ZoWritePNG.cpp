// The writer object, its registration and the chunk output.
#include "png/ZoWritePNG.h"

#include <algorithm>
#include <cstring>

#include "deflate/ZoZlibFeeding.h"
#include "runtime/Streams.h"

namespace zoimage {

const char* const STooManyColors = "Too many colors to use indexed PNG color type";
const char* const SNoChunkType = "Doesn't have a chunktype to write";
const char* const STRNSForbidden = "tRNS chunk forbidden for full alpha channels";
const char* const SInvalidLevel = "Invalid compression level %d";

TZoWriterPNG::TZoWriterPNG() = default;

TZoWriterPNG::~TZoWriterPNG() = default;

std::unique_ptr<TZoCustomImageWriter> TZoWriterPNG::Create() {
  return std::make_unique<TZoWriterPNG>();
}

void TZoWriterPNG::DoWriteImage(TStream* /*stream*/, TZoCustomImage* /*image*/) {
  // The driver has set Stream() and Image() to the same stream and image.
  if (CompressionLevel < 0 || CompressionLevel > 9) {
    throw ZoImageException(FormatText(SInvalidLevel, CompressionLevel));
  }
  WriteHeaderChunk();
  if (Header.ColorType == 3) WritePaletteChunk();
  if (UseTransparencyChunk) WriteTransparencyChunk();
  WriteImageData();
  WriteTextChunks();
  WriteEndChunk();
}

void TZoWriterPNG::WriteHeaderChunk() {
  Stream()->WriteExactly(PNGSignature, sizeof PNGSignature);
  DecideHeader(Header);
  SetChunkSize(13);
  std::uint8_t* d = Chunk.Data.get();
  // Width and height are already in file byte order.
  std::memcpy(d, &Header.Width, 4);
  std::memcpy(d + 4, &Header.Height, 4);
  d[8] = Header.BitDepth;
  d[9] = Header.ColorType;
  d[10] = Header.Compression;
  d[11] = Header.Filter;
  d[12] = Header.Interlace;
  SelectChunkType(ckIHDR);
  EmitChunk();
}

void TZoWriterPNG::WritePaletteChunk() {
  const std::int32_t count = WriterPalette ? WriterPalette->Count() : 0;
  SetChunkSize(static_cast<std::uint32_t>(count) * 3);
  std::uint8_t* d = Chunk.Data.get();
  for (std::int32_t i = 0; i < count; ++i) {
    const TZoColor c = WriterPalette->ColorAt(i);
    *d++ = static_cast<std::uint8_t>(c.red >> 8);
    *d++ = static_cast<std::uint8_t>(c.green >> 8);
    *d++ = static_cast<std::uint8_t>(c.blue >> 8);
  }
  SelectChunkType(ckPLTE);
  EmitChunk();
}

void TZoWriterPNG::WriteTransparencyChunk() {
  SelectChunkType(cktRNS);
  // 8-bit output names the high byte of each sample, still in two bytes.
  const int shift = WriteWordSamples ? 0 : 8;
  switch (Header.ColorType) {
    case 0:
      SetChunkSize(2);
      PutBig16(Chunk.Data.get(), static_cast<std::uint16_t>(GreyLevel(TransparentColor) >> shift));
      break;
    case 2:
      SetChunkSize(6);
      PutBig16(Chunk.Data.get(), static_cast<std::uint16_t>(TransparentColor.red >> shift));
      PutBig16(Chunk.Data.get() + 2, static_cast<std::uint16_t>(TransparentColor.green >> shift));
      PutBig16(Chunk.Data.get() + 4, static_cast<std::uint16_t>(TransparentColor.blue >> shift));
      break;
    case 3: {
      // Opaque entries after the last non-opaque one are left out.
      std::int32_t last = WriterPalette ? WriterPalette->Count() - 1 : -1;
      while (last >= 0 && WriterPalette->ColorAt(last).alpha == 0xFFFF) --last;
      SetChunkSize(static_cast<std::uint32_t>(last + 1));
      std::uint8_t* d = Chunk.Data.get();
      for (std::int32_t i = 0; i <= last; ++i) {
        d[i] = static_cast<std::uint8_t>(WriterPalette->ColorAt(i).alpha >> 8);
      }
      break;
    }
    default:
      throw PNGImageException(STRNSForbidden);
  }
  EmitChunk();
}

void TZoWriterPNG::WriteTextChunks() {
  // The image's Extras are not stored in the file.
}

void TZoWriterPNG::WriteEndChunk() {
  SetChunkSize(0);
  SelectChunkType(ckIEND);
  EmitChunk();
}

void TZoWriterPNG::SetChunkSize(std::uint32_t n) { Chunk.SetSize(n); }

void TZoWriterPNG::SelectChunkType(TChunkKind t) {
  Chunk.TypeIndex = t;
  std::memcpy(Chunk.TypeCode, ChunkTypeCodes[t], 4);
}

void TZoWriterPNG::EmitChunk() {
  if (Chunk.TypeCode[0] == 0) {
    if (Chunk.TypeIndex >= ckUnknown) throw PNGImageException(SNoChunkType);
    std::memcpy(Chunk.TypeCode, ChunkTypeCodes[Chunk.TypeIndex], 4);
  }
  EmitChunkFrom(Chunk.Data.get(), Chunk.Length);
}

void TZoWriterPNG::EmitChunkFrom(const std::uint8_t* data, std::uint32_t length) {
  Chunk.CRC = FileOrder32(ChunkCRC(Chunk.TypeCode, data, length));

  std::uint8_t head[8];
  PutBig32(head, length);
  std::memcpy(head + 4, Chunk.TypeCode, 4);
  Stream()->WriteExactly(head, sizeof head);
  Stream()->WriteExactly64(data, length);
  Stream()->WriteExactly(&Chunk.CRC, 4);
}

void TZoWriterPNG::EmitImageData() {
  if (Compressor) {
    Compressor->Finish();
    Compressor.reset();
  }
  // The IDAT data goes out straight from CompressedData's memory: the same
  // bytes as a copy through the chunk buffer, without a second copy in memory.
  const std::uint8_t* data = CompressedData->Memory();
  const auto total = static_cast<std::uint64_t>(CompressedData->Size());
  if (FStreamedHead >= 0) {
    // The chunk's head and first bytes are out: the rest, then its length
    // in the head, then its CRC after the data.
    WriteStreamedData(data + FStreamedBytes, total - FStreamedBytes);
    const std::int64_t end = Stream()->Position();
    std::uint8_t length[4];
    PutBig32(length, static_cast<std::uint32_t>(total));
    Stream()->SetPosition(FStreamedHead);
    Stream()->WriteExactly(length, 4);
    Stream()->SetPosition(end);
    Chunk.CRC = FileOrder32(FStreamedCRC ^ All1Bits);
    Stream()->WriteExactly(&Chunk.CRC, 4);
    return;
  }
  const std::uint64_t limit = std::max<std::uint32_t>(MaxIDATLength, 1);
  SelectChunkType(ckIDAT);
  // The chunk buffer holds none of these bytes, so it is left empty.
  SetChunkSize(0);
  std::uint64_t offset = 0;
  do {
    const auto length = static_cast<std::uint32_t>(std::min(total - offset, limit));
    EmitChunkFrom(data + offset, length);
    offset += length;
  } while (offset < total);
}

void ZoWritePNGStartup() {
  ImageHandlers().RegisterWriter(PNGTypeName, PNGExtensions, &TZoWriterPNG::Create);
}

void ZoWritePNGShutdown() {}

}  // namespace zoimage
