// Image data: pixel sources, scanlines, filters and the zlib stream.
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <typeinfo>
#include <vector>

#include "deflate/ZoDeflateFormat.h"
#include "deflate/ZoZlibFeeding.h"
#include "png/ZoFilters.h"
#include "png/ZoWritePNG.h"
#include "runtime/Exceptions.h"
#include "runtime/Memory.h"
#include "runtime/Overrides.h"
#include "runtime/Pieces.h"
#include "runtime/Processors.h"
#include "runtime/Streams.h"

namespace zoimage {

namespace {

// zlib's deflate at a level other than 9, which the engine does not make:
// the scanlines as they come, into the image data, zpipe's loop.
class TZlibAtLevel {
 public:
  TZlibAtLevel(std::int32_t level, TStream& dest) : FDest(dest) {
    if (deflateInit2(&FZ, level, Z_DEFLATED, MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
      RaiseOutOfMemory();
    }
  }
  ~TZlibAtLevel() { deflateEnd(&FZ); }
  TZlibAtLevel(const TZlibAtLevel&) = delete;
  TZlibAtLevel& operator=(const TZlibAtLevel&) = delete;

  void Feed(const std::uint8_t* data, std::uint64_t count) {
    while (count > 0) {
      const auto piece = static_cast<uInt>(std::min<std::uint64_t>(count, 1u << 30));
      FZ.next_in = const_cast<Bytef*>(data);
      FZ.avail_in = piece;
      Run(Z_NO_FLUSH);
      data += piece;
      count -= piece;
    }
  }
  void Finish() { Run(Z_FINISH); }

 private:
  void Run(int flush) {
    do {
      FZ.next_out = FOut;
      FZ.avail_out = sizeof FOut;
      deflate(&FZ, flush);  // no failure is possible with a stream that is set up
      FDest.WriteExactly(FOut, static_cast<std::int32_t>(sizeof FOut - FZ.avail_out));
    } while (FZ.avail_out == 0 || (flush == Z_FINISH && FZ.avail_in != 0));
  }

  z_stream FZ{};
  TStream& FDest;
  std::uint8_t FOut[16384];
};

// Swaps the bytes of every 16-bit pair: the samples become big-endian.
inline TSampleValue SwapPairs(TSampleValue v) {
  constexpr TSampleValue low = 0x00FF00FF00FF00FFull;
  return ((v & low) << 8) | ((v >> 8) & low);
}

// The first N sample bytes, lowest first; the compiler merges the stores.
template <std::size_t N>
inline void StoreLowBytes(std::uint8_t* dest, TSampleValue v) {
  for (std::size_t i = 0; i < N; ++i) dest[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

}  // namespace

// One pixel source call per pixel, the byte count fixed at compile time.
template <std::size_t N, bool Words>
static void FillFromSource(const TZoWriterPNG* writer,
                           TSampleValue (TZoWriterPNG::*source)(std::int32_t, std::int32_t) const,
                           std::int32_t width, std::int32_t y, std::uint8_t* buffer) {
  for (std::int32_t x = 0; x < width; ++x, buffer += N) {
    TSampleValue v = (writer->*source)(x, y);
    if constexpr (Words) v = SwapPairs(v);
    StoreLowBytes<N>(buffer, v);
  }
}

TZoWriterPNG::TRowFill TZoWriterPNG::RowFillFor(std::uint8_t bytesPerPixel, bool words) {
  // By bytes per pixel, without and with the 16-bit samples' swap; none for
  // a number no header gives.
  static constexpr TRowFill fills[9][2] = {
      {nullptr, nullptr},
      {&FillFromSource<1, false>, &FillFromSource<1, false>},
      {&FillFromSource<2, false>, &FillFromSource<2, true>},
      {&FillFromSource<3, false>, &FillFromSource<3, false>},
      {&FillFromSource<4, false>, &FillFromSource<4, true>},
      {nullptr, nullptr},
      {&FillFromSource<6, false>, &FillFromSource<6, true>},
      {nullptr, nullptr},
      {&FillFromSource<8, false>, &FillFromSource<8, true>},
  };
  return bytesPerPixel < 9 ? fills[bytesPerPixel][words ? 1 : 0] : nullptr;
}

void TZoWriterPNG::WriteImageData() {
  // The scanline state lives only for this call, also when it fails.
  struct TEnd {
    TZoWriterPNG* Writer;
    ~TEnd() { Writer->EndImageData(); }
  } end{this};
  BeginImageData();
  CompressScanlines();
  EmitImageData();
}

void TZoWriterPNG::BeginImageData() {
  const std::uint64_t length =
      static_cast<std::uint64_t>(std::max(Image()->Width(), 0)) * BytesPerPixel;
  if (length > 0xFFFFFFF0u) RaiseOutOfMemory();
  LineLength = static_cast<std::uint32_t>(length);
  // A line buffer keeps room for its filter-type byte in front, so a row
  // reaches the compressor in one write. No rows, no buffers.
  if (Image()->Height() > 0) {
    FLineStorage[0] = NewZeroedArray<std::uint8_t>(length + 1);
    FLineStorage[1] = NewZeroedArray<std::uint8_t>(length + 1);
    CurrentLine = FLineStorage[0].get() + 1;
    PreviousLine = FLineStorage[1].get() + 1;
  }
  CompressedData = std::make_unique<TMemoryStream>();
  PixelSource = ChoosePixelSource();
  FRowFill = RowFillFor(BytesPerPixel, WriteWordSamples);
  // Only the memory image itself: a subclass may store its indices otherwise.
  const TZoCustomImage& image = *Image();
  FMemoryImage = typeid(image) == typeid(TZoMemoryImage)
                     ? static_cast<const TZoMemoryImage*>(&image)
                     : nullptr;
  FFilterEveryByte = FilterByteOverridden();
}

bool TZoWriterPNG::FilterByteOverridden() { ZO_RETURN_OVERRIDDEN(TZoWriterPNG, FilterByte); }

std::uint8_t* TZoWriterPNG::PlaceScanlines(std::int32_t width, std::int32_t height) {
  FPlacedCompressor.reset();
  FPlacedData.reset();
  FStreamedHead = -1;
  FStreamedBytes = 0;
  if (width <= 0 || height <= 0) return nullptr;
  const std::uint64_t rowBytes = std::uint64_t{static_cast<std::uint32_t>(width)} + 1;
  const std::uint64_t total = rowBytes * static_cast<std::uint32_t>(height);
  auto data = std::make_unique<TMemoryStream>();
  auto compressor =
      std::make_unique<TFedDeflater>(data.get(), total, rowBytes, ThreadLimit(Threads));
  // Fresh pages read as zeros: every row's filter-type byte stands already.
  std::uint8_t* room = compressor->PlaceInput();
  if (room == nullptr) return nullptr;
  FPlacedData = std::move(data);
  FPlacedCompressor = std::move(compressor);
  FPlacedWidth = width;
  FPlacedHeight = height;
  return room;
}

void TZoWriterPNG::CompressPlacedScanlines() {
  const TZoCustomImage& image = *Image();
  const bool stand = image.Width() == FPlacedWidth && image.Height() == FPlacedHeight &&
                     Header.ColorType == 3 && Header.BitDepth == 8 &&
                     PixelSource == &TZoWriterPNG::PixelIndexAt && WriterPalette->Count() >= 256 &&
                     typeid(*this) == typeid(TZoWriterPNG);
  if (!stand) RaiseInvalidOp();
  CompressedData = std::move(FPlacedData);
  Compressor = std::move(FPlacedCompressor);
  const std::uint64_t total =
      (std::uint64_t{LineLength} + 1) * static_cast<std::uint32_t>(FPlacedHeight);
  // One IDAT chunk on a stream that can seek back to its length: its data is
  // written as the engine seals it, beside the parse, and the length is put
  // in once known. Until then the head holds a length of 0.
  const std::int64_t head = Stream()->Position();
  if (head < 0 || ZlibStreamBound(total) > MaxIDATLength) {
    Compressor->Deflate();
    return;
  }
  SelectChunkType(ckIDAT);
  std::uint8_t start[8] = {};
  std::memcpy(start + 4, Chunk.TypeCode, 4);
  Stream()->WriteExactly(start, sizeof start);
  FStreamedHead = head;
  FStreamedCRC = CRCUpdate(All1Bits, Chunk.TypeCode, 4);
  Compressor->Deflate(
      [this](const std::uint8_t* data, std::uint64_t length) { WriteStreamedData(data, length); });
}

void TZoWriterPNG::WriteStreamedData(const std::uint8_t* data, std::uint64_t length) {
  Stream()->WriteExactly64(data, static_cast<std::int64_t>(length));
  ForEachPiece(static_cast<std::int64_t>(length), [&](std::int64_t at, std::int32_t count) {
    FStreamedCRC = CRCUpdate(FStreamedCRC, data + at, count);
  });
  FStreamedBytes += length;
}

void TZoWriterPNG::CompressScanlines() {
  if (FPlacedCompressor) {
    CompressPlacedScanlines();
    return;
  }
  const std::int32_t height = Image()->Height();
  const std::uint64_t rowBytes = std::uint64_t{LineLength} + 1;
  // The next scanline, its filter-type byte in front.
  auto nextRow = [&](std::int32_t y) -> const std::uint8_t* {
    std::swap(CurrentLine, PreviousLine);
    FillScanline(y, CurrentLine);
    const std::uint8_t filterType = ChooseFilter(CurrentLine, PreviousLine, LineLength);
    if (filterType == 0 && !FFilterEveryByte) {
      // Filter 0 leaves every byte as it is.
      CurrentLine[-1] = 0;
      return CurrentLine - 1;
    }
    if (!FFilteredLine) FFilteredLine = NewZeroedArray<std::uint8_t>(rowBytes);
    FFilteredLine[0] = filterType;
    if (FFilterEveryByte) {
      for (std::uint32_t i = 0; i < LineLength; ++i) {
        FFilteredLine[i + 1] = FilterByte(filterType, i, CurrentLine[i]);
      }
    } else {
      FilterLine(filterType, CurrentLine, PreviousLine, BytesPerPixel, LineLength,
                 FFilteredLine.get() + 1);
    }
    return FFilteredLine.get();
  };
  if (CompressionLevel != 9) {
    TZlibAtLevel zlib(CompressionLevel, *CompressedData);
    for (std::int32_t y = 0; y < height; ++y) zlib.Feed(nextRow(y), rowBytes);
    zlib.Finish();
    return;
  }
  // The layer chooses zlib or, on several processors, our engine, which
  // writes zlib's bytes from the whole scanline stream at once.
  const std::uint64_t total = rowBytes * static_cast<std::uint64_t>(std::max(height, 0));
  Compressor =
      std::make_unique<TFedDeflater>(CompressedData.get(), total, rowBytes, ThreadLimit(Threads));
  for (std::int32_t y = 0; y < height; ++y) Compressor->Feed(nextRow(y));
  if (Compressor->Deflate()) return;
  // The engine found no memory for its own work: zlib takes the rows again,
  // made anew from lines of zeros, as before the first row.
  std::memset(PreviousLine, 0, LineLength);
  std::memset(CurrentLine, 0, LineLength);
  for (std::int32_t y = 0; y < height; ++y) Compressor->Feed(nextRow(y));
  Compressor->Deflate();
}

void TZoWriterPNG::EndImageData() {
  Compressor.reset();
  FPlacedCompressor.reset();
  FPlacedData.reset();
  CompressedData.reset();
  FLineStorage[0].reset();
  FLineStorage[1].reset();
  FFilteredLine.reset();
  FIndexRow.reset();
  FMemoryImage = nullptr;
  FRowFill = nullptr;
  CurrentLine = nullptr;
  PreviousLine = nullptr;
}

std::uint8_t TZoWriterPNG::FilterByte(std::uint8_t filterType, std::uint32_t index,
                                      std::uint8_t byte) {
  return static_cast<std::uint8_t>(
      byte - FilterPredictorAt(filterType, CurrentLine, PreviousLine, BytesPerPixel, index));
}

TZoWriterPNG::TPixelSource TZoWriterPNG::ChoosePixelSource() {
  if (Header.ColorType == 3) {
    return Image()->UsesPalette() ? &TZoWriterPNG::PixelIndexAt : &TZoWriterPNG::PaletteIndexAt;
  }
  return &TZoWriterPNG::ConvertedColorAt;
}

std::uint8_t TZoWriterPNG::ChooseFilter(const std::uint8_t* /*currentLine*/,
                                        const std::uint8_t* /*previousLine*/,
                                        std::uint32_t /*lineLength*/) {
  return 0;
}

void TZoWriterPNG::FillScanline(std::int32_t y, std::uint8_t* buffer) {
  const TZoCustomImage& image = *Image();
  const std::int32_t width = image.Width();
  if (PixelSource == &TZoWriterPNG::PixelIndexAt && BytesPerPixel == 1 && y >= 0 &&
      y < image.Height()) {
    FillIndexRow(y, buffer);
    return;
  }
  if (FRowFill != nullptr) FRowFill(this, PixelSource, width, y, buffer);
}

TSampleValue TZoWriterPNG::ConvertedColorAt(std::int32_t x, std::int32_t y) const {
  return (this->*ColorConversion)(Image()->GetColor(x, y));
}

void TZoWriterPNG::FillIndexRow(std::int32_t y, std::uint8_t* buffer) {
  const std::int32_t width = Image()->Width();
  if (width <= 0) return;
  const std::int32_t count = WriterPalette->Count();
  const std::uint8_t* bytes = FMemoryImage != nullptr ? FMemoryImage->IndexByteRow(y) : nullptr;
  if (bytes != nullptr) {
    // Each index is its byte; a palette of 256 entries or more has them all.
    // A row with an index beyond the palette fails below, at its first.
    std::memcpy(buffer, bytes, static_cast<std::size_t>(width));
    if (count >= 256 || *std::max_element(buffer, buffer + width) < count) return;
  }
  if (!FIndexRow) FIndexRow = std::make_unique<std::int32_t[]>(static_cast<std::size_t>(width));
  std::int32_t* row = FIndexRow.get();
  Image()->GetStoredIndices(0, y, width, row);
  for (std::int32_t x = 0; x < width; ++x) {
    if (row[x] < 0 || row[x] >= count) RaiseInvalidIndex(iePaletteWord, row[x]);
    buffer[x] = static_cast<std::uint8_t>(row[x]);
  }
}

TSampleValue TZoWriterPNG::PixelIndexAt(std::int32_t x, std::int32_t y) const {
  const std::int32_t index = Image()->GetPixel(x, y);
  // The file holds one byte per index, and a reader refuses one past the palette.
  if (index < 0 || index >= WriterPalette->Count()) RaiseInvalidIndex(iePaletteWord, index);
  return static_cast<std::uint32_t>(index);
}

TSampleValue TZoWriterPNG::PaletteIndexAt(std::int32_t x, std::int32_t y) const {
  return static_cast<std::uint32_t>(WriterPalette->FindOrAdd(Image()->GetColor(x, y)));
}

}  // namespace zoimage
