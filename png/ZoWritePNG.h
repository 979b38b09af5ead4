// The PNG writer: header decision, scanlines, one zlib stream in IDAT.
#pragma once

#include <cstdint>
#include <memory>

#include "image/Zoimage.h"
#include "png/PNGcomn.h"

namespace zoimage {

class TMemoryStream;
class TFedDeflater;

// Messages of the writer, given in ZoWritePNG.cpp.
extern const char* const STooManyColors;
extern const char* const SNoChunkType;
extern const char* const STRNSForbidden;
extern const char* const SInvalidLevel;

class TZoWriterPNG : public TZoCustomImageWriter {
 public:
  TZoWriterPNG();
  ~TZoWriterPNG() override;
  // The writer class as the registry holds it.
  static std::unique_ptr<TZoCustomImageWriter> Create();

  // Settings, read afresh by every write.
  bool WriteWordSamples = true;  // non-indexed output uses 16-bit samples
  bool WriteIndexed = true;      // output is palette indices (colour type 3)
  bool WriteAlpha = false;       // the image's alpha is examined and kept
  bool WriteGreyScale = false;   // non-indexed output uses grey samples
  // The threads a write spreads its work over, the calling thread among
  // them: 0 for every available processor (the programs' choice), 1 for the
  // calling thread alone, so that no thread is started. The bytes are the same.
  std::int32_t Threads = 0;
  // 9: zlib's level-9 bytes (the engine's where it runs); 0 to 8: zlib at
  // that level, on the calling thread. Any other level is refused.
  std::int32_t CompressionLevel = 9;

  // Room for the scanlines of the next write, for a caller that holds the
  // pixels of a width x height image of palette indices elsewhere, as bytes:
  // height rows of width + 1 bytes, each row's filter-type byte (0) in
  // front, zero until the caller writes the indices after it. The next write
  // takes its image's size and palette, and these rows in place of the
  // image's pixels, with no other copy of them. Given only where that write
  // hands its scanlines to the deflate engine whole; null otherwise, and the
  // image's own pixels are written as always. That write raises EInvalidOp
  // where the rows cannot stand as they are: an image of another size, a
  // header other than 8-bit indices into a palette of 256 entries or more,
  // or a writer of a subclass, whose filters may differ. A size of 0 takes
  // the room back: the next write is an ordinary one. On a stream that can
  // seek, that write puts out the IDAT data as the engine seals it and the
  // chunk's length last: a write that fails leaves that length 0.
  std::uint8_t* PlaceScanlines(std::int32_t width, std::int32_t height);

  // Virtual operations in the system's slot order.
  void DoWriteImage(TStream* stream, TZoCustomImage* image) override;

 protected:
  using TColorConversion = TSampleValue (TZoWriterPNG::*)(const TZoColor& c) const;
  using TPixelSource = TSampleValue (TZoWriterPNG::*)(std::int32_t x, std::int32_t y) const;

  virtual void WriteHeaderChunk();
  virtual void WritePaletteChunk();
  virtual void WriteTransparencyChunk();
  virtual void WriteImageData();
  virtual void WriteTextChunks();
  virtual void WriteEndChunk();
  // (byte - predictor) mod 256, the predictors reading the unfiltered lines.
  virtual std::uint8_t FilterByte(std::uint8_t filterType, std::uint32_t index, std::uint8_t byte);
  virtual TPixelSource ChoosePixelSource();
  virtual void DecideHeader(TPNGHeader& header);
  virtual std::uint8_t ChooseFilter(const std::uint8_t* currentLine,
                                    const std::uint8_t* previousLine, std::uint32_t lineLength);
  virtual void FillScanline(std::int32_t y, std::uint8_t* buffer);

  // 1 all opaque, 2 one kind of non-opaque colour, 3 both kinds; sets TransparentColor.
  int ClassifyAlpha();
  // The same over the colours the pixels use, for non-indexed output: 2 only
  // when the transparent ones share samples as written that no opaque one
  // has, so that one key marks exactly them; sets TransparentColor to the first.
  int ClassifyKeyedAlpha();
  // From the colour type and bit depth of Header, or of the header being decided.
  void ChooseColorConversion();
  void ChooseColorConversion(const TPNGHeader& header);

  void SetChunkSize(std::uint32_t n);
  void SelectChunkType(TChunkKind t);
  void EmitChunk();

  void BeginImageData();
  void CompressScanlines();
  void EmitImageData();
  void EndImageData();

  // Pixel sources.
  TSampleValue ConvertedColorAt(std::int32_t x, std::int32_t y) const;
  TSampleValue PixelIndexAt(std::int32_t x, std::int32_t y) const;
  TSampleValue PaletteIndexAt(std::int32_t x, std::int32_t y) const;

  // Colour conversions, by colour type and sample width.
  TSampleValue GreyByte(const TZoColor& c) const;
  TSampleValue GreyWord(const TZoColor& c) const;
  TSampleValue RGBBytes(const TZoColor& c) const;
  TSampleValue RGBWords(const TZoColor& c) const;
  TSampleValue GreyAlphaBytes(const TZoColor& c) const;
  TSampleValue GreyAlphaWords(const TZoColor& c) const;
  TSampleValue RGBABytes(const TZoColor& c) const;
  TSampleValue RGBAWords(const TZoColor& c) const;

  // Decision results and the state of one write.
  bool UseTransparencyChunk = false;
  std::uint8_t BytesPerPixel = 0;
  TChunkBuffer Chunk;
  TColorConversion ColorConversion = nullptr;
  TZoColor TransparentColor;
  std::uint8_t* CurrentLine = nullptr;
  std::uint8_t* PreviousLine = nullptr;
  TZoPalette* WriterPalette = nullptr;
  TPNGHeader Header;
  TPixelSource PixelSource = nullptr;
  std::uint32_t LineLength = 0;
  std::unique_ptr<TMemoryStream> CompressedData;
  // Declared after CompressedData, which it writes into, so it is freed first.
  std::unique_ptr<TFedDeflater> Compressor;

  // The largest IDAT chunk; a longer stream continues in further IDAT chunks,
  // since a chunk length above 0x7FFFFFFF is not a valid PNG.
  std::uint32_t MaxIDATLength = 0x7FFFFFFF;

 private:
  // Writes a chunk of the buffer's type: the head, length bytes of data and the CRC.
  void EmitChunkFrom(const std::uint8_t* data, std::uint32_t length);
  // A subclass replaced FilterByte, so rows must not skip it.
  bool FilterByteOverridden();
  // Row y of an indexed file from the image's stored indices, each checked
  // against WriterPalette.
  void FillIndexRow(std::int32_t y, std::uint8_t* buffer);
  // A row of width pixels from a pixel source, its samples stored as the
  // header's bytes per pixel and sample width ask; chosen once per write.
  using TRowFill = void (*)(const TZoWriterPNG* writer, TPixelSource source, std::int32_t width,
                            std::int32_t y, std::uint8_t* buffer);
  static TRowFill RowFillFor(std::uint8_t bytesPerPixel, bool words);

  // Compresses the placed scanlines, once they are known to stand.
  void CompressPlacedScanlines();
  // The next bytes of a streamed IDAT chunk's data, in order.
  void WriteStreamedData(const std::uint8_t* data, std::uint64_t length);
  std::unique_ptr<TZoPalette> FBuiltPalette;
  // The stream and compressor of the scanlines PlaceScanlines gave room for,
  // and the image size they hold.
  std::unique_ptr<TMemoryStream> FPlacedData;
  std::unique_ptr<TFedDeflater> FPlacedCompressor;
  std::int32_t FPlacedWidth = 0;
  std::int32_t FPlacedHeight = 0;
  // An IDAT chunk written as the engine seals its bytes: where its head
  // stands in the stream (-1 none), its data's bytes written so far and
  // their CRC, the chunk type's included, not yet inverted.
  std::int64_t FStreamedHead = -1;
  std::uint64_t FStreamedBytes = 0;
  std::uint32_t FStreamedCRC = 0;
  // Each line buffer holds the row's filter-type byte in front of the line.
  std::unique_ptr<std::uint8_t[]> FLineStorage[2];
  std::unique_ptr<std::uint8_t[]> FFilteredLine;
  // Scratch of FillIndexRow, and the image when its rows of byte indices can be read directly.
  std::unique_ptr<std::int32_t[]> FIndexRow;
  const TZoMemoryImage* FMemoryImage = nullptr;
  TRowFill FRowFill = nullptr;
  // A subclass may override FilterByte, so every byte of every row goes
  // through it; otherwise rows are filtered whole, filter type 0 not at all.
  bool FFilterEveryByte = false;
};

// Module start-up: registers the writer under PNGTypeName.
void ZoWritePNGStartup();
void ZoWritePNGShutdown();

}  // namespace zoimage
