// The PNG reader: chunk loop, header, palette, transparency and the decoding
// of the image data into an image's pixels.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <memory>

#include "deflate/ZoInflateSource.h"
#include "deflate/ZoZStreams.h"
#include "image/Zoimage.h"
#include "png/PNGcomn.h"

namespace zoimage {

class TMemoryStream;

// Messages of the reader, given in ZoReadPNG.cpp.
extern const char* const SNotPNGData;
extern const char* const SSecondIHDR;
extern const char* const SCriticalChunk;
extern const char* const SImpossiblePLTELength;
extern const char* const STooMuchAlpha;
extern const char* const SUnsupportedFormat;
extern const char* const SInvalidFilterType;
extern const char* const SImageDataEndsEarly;
extern const char* const SImageTooLarge;
extern const char* const SPixelsOverLimit;  // an image over the caller's limit

class TZoReaderPNG : public TZoCustomImageReader {
 public:
  // How one pixel reaches the image, and how a pixel's samples become a colour.
  using TPixelStore = void (TZoReaderPNG::*)(std::int32_t column, std::int32_t row, TSampleValue v);
  using TSampleConversion = TZoColor (TZoReaderPNG::*)(TSampleValue v) const;

  // The conversions, named for the row path.
  enum class TConversionKind : std::uint8_t {
    Index,  // indexed files: the sample is a palette index
    Grey1,
    Grey2,
    Grey4,
    Grey8,
    Grey16,
    RGB8,
    RGB16,
    GreyAlpha8,
    GreyAlpha16,
    RGBA8,
    RGBA16,
  };

  TZoReaderPNG();
  ~TZoReaderPNG() override;
  // The virtual constructor the registry holds.
  static std::unique_ptr<TZoCustomImageReader> Create();

  void DoReadImage(TStream* stream, TZoCustomImage* image) override;
  bool DoCheckFormat(TStream* stream) override;

  virtual void DispatchChunk();
  virtual void TakePalette();
  virtual void TakeTransparency();
  virtual void StoreScanline(std::int32_t y, std::uint8_t* line);
  virtual void DecodeImageData();
  virtual std::uint8_t UnfilterByte(std::uint8_t filterType, std::int32_t index, std::uint8_t byte);
  virtual TPixelStore ChoosePixelStore();

  const TPNGHeader& Header() const { return FHeader; }

  // Limits a caller may lower for untrusted input. An image of more pixels
  // than the image can hold fails with SImageTooLarge, one of more than a
  // lowered MaxPixels with SPixelsOverLimit, before anything is allocated; a
  // chunk longer than a lowered MaxChunkBytes fails with SChunkOverLimit
  // before its data are read.
  std::int64_t MaxPixels = MaxPaletteModePixels;
  std::uint32_t MaxChunkBytes = MaxChunkLength;
  // The threads a read spreads its work over, the calling thread among them:
  // 0 for every available processor (the programs' choice), 1 for the calling
  // thread alone, so that no thread is started. The image is the same.
  std::int32_t Threads = 0;
  // Image data of this many compressed bytes or more are inflated on
  // several threads, where Threads allows ParallelInflateLeastThreads; with
  // a range of compressed bytes for each thread given (0: chosen from the
  // size), on any number of threads. Tests lower them to reach that path
  // with small files. The image and every failure are the same.
  std::size_t ParallelInflateFrom = ParallelInflateLeast;
  std::size_t ParallelInflateRange = 0;
  // Read from a stream in memory, the reader's copy of the image data is
  // given back to the system behind the inflater, in aligned steps of this
  // many bytes (a power of two, a page or more; 0: kept whole), so that a
  // read holds little more than the stream and the image. A huge page, which
  // a smaller step would split; tests lower it. The image and every failure
  // are the same.
  std::size_t ImageDataGiveBackStep = std::size_t{2} << 20;
  // The image data are inflated as their IDAT chunks pass, on one thread,
  // never gathered: the memory held is the rows' and zlib's window, and each
  // row is stored as soon as it is whole. A failure of the image data waits
  // until the chunks are read as far as a gathering read reads them, which
  // raises a broken chunk first. The rows stored and the failure are a
  // gathering read's. Off for a subclass with its own DispatchChunk.
  bool StreamImageData = false;

 protected:
  void LoadChunk();
  // How many of the current chunk's data bytes the chunk handling reads: the
  // rest are only checked against the CRC as they pass.
  std::uint32_t HeldChunkBytes() const;
  bool DispatchChunkOverridden() const;
  bool TakeTransparencyOverridden() const;
  // The chunk loop's read-ahead while it runs, else Stream.
  TStream& ChunkSource() { return FChunkSource != nullptr ? *FChunkSource : *FStream; }
  void AppendImageData();
  // Streamed image data (ZoReadPNGStream.cpp): the chunks up to the first
  // image data, the rows as the data pass, then the chunks after them.
  bool StreamsImageData() const;
  // False where a palette or transparency chunk comes after the first image
  // data, which a gathering read applies to every row: the stream is then
  // back at the head of that chunk, for the gathering read to go on from.
  bool ReadStreamed();
  bool RowsChangeAfterImageData();
  // Up to count next bytes of the IDAT chunks' data, loading and handling
  // the chunks between them; none once IEND is handled.
  std::int32_t ReadImageData(void* buffer, std::int32_t count);
  // The rest of the current IDAT chunk's data, past the inflater, to its CRC.
  void SkipImageData();
  void CheckUnknownChunk();
  // How a header's colour type and bit depth decode.
  struct TFormatRule {
    std::uint8_t ColorType;
    std::uint8_t BitDepth;
    std::uint8_t BytesPerPixel;
    TConversionKind Kind;
    TSampleConversion Conversion;  // none for indexed files
  };
  // The rule of the header; raises when the decoder has none.
  const TFormatRule& HeaderFormatRule() const;
  // Refuses a size that the image cannot hold, before anything is allocated.
  void CheckHeaderSize() const;
  // The first large IDAT chunk's room in CompressedData, and the pages of a
  // memory image's byte storage, are made present on several processors.
  void MakeRoomForImageData();
  void TouchImageStorage();

  void PrepareDecoding();
  void DecodePasses();
  // The staging buffer and the lines of the rows, taken before the image
  // data are loaded (which may start threads), and given back.
  void TakeRowMemory();
  void ReleaseRowMemory();
  // Every row of every pass, from the image data's start.
  void DecodeRows(bool byteByByte);
  // A subclass has its own UnfilterByte.
  bool UnfilterByteOverridden() const;
  TSampleValue NextPixelData();
  // The next row of the image data, its filter-type byte first, in the
  // staging buffer; with keepPrevious the row before stays there too (and
  // PreviousLine follows it).
  std::uint8_t* NextRow(std::uint64_t rowBytes, bool keepPrevious);
  // Inflates exactly count bytes into dest: a row too wide for staging.
  void ReadRow(std::uint8_t* dest, std::uint64_t count);
  // One inflate call of up to count bytes, at least one; raises a failure
  // met before and a stream that has ended.
  std::uint64_t InflateImageData(std::uint8_t* dest, std::int32_t count);
  // After the last row: the end of the zlib stream, checksum included.
  void FinishImageData();
  // How the image data inflate, over CompressedData: expected, the bytes
  // they should make.
  TInflateSourceSettings InflateSettings(std::uint64_t expected);
  // Bytes of a scanline of columns pixels, without its filter-type byte.
  std::uint64_t LineBytes(std::uint32_t columns) const;
  // The inflated bytes of every pass's rows, filter-type bytes included, and
  // the longest row.
  std::uint64_t ImageDataBytes(std::uint64_t* widest = nullptr) const;

  // Pixel stores.
  void StorePaletteIndex(std::int32_t column, std::int32_t row, TSampleValue v);
  void StorePaletteColor(std::int32_t column, std::int32_t row, TSampleValue v);
  void StoreConvertedKeyed(std::int32_t column, std::int32_t row, TSampleValue v);
  void StoreConverted(std::int32_t column, std::int32_t row, TSampleValue v);

  // Sample conversions.
  TZoColor Grey1ToColor(TSampleValue v) const;
  TZoColor Grey2ToColor(TSampleValue v) const;
  TZoColor Grey4ToColor(TSampleValue v) const;
  TZoColor Grey8ToColor(TSampleValue v) const;
  TZoColor Grey16ToColor(TSampleValue v) const;
  TZoColor RGB8ToColor(TSampleValue v) const;
  TZoColor RGB16ToColor(TSampleValue v) const;
  TZoColor GreyAlpha8ToColor(TSampleValue v) const;
  TZoColor GreyAlpha16ToColor(TSampleValue v) const;
  TZoColor RGBA8ToColor(TSampleValue v) const;
  TZoColor RGBA16ToColor(TSampleValue v) const;

  // How whole rows reach the image, chosen once per read: the same stores
  // as PixelStore, made with one validated row call.
  enum class TRowStore : std::uint8_t {
    PixelByPixel,   // another store than the reader's own choice, or no row scratch
    Indices,        // StorePaletteIndex
    PaletteColors,  // StorePaletteColor
    Colors,         // StoreConverted
    KeyedColors,    // StoreConvertedKeyed
  };
  struct TRowRule {
    TRowStore Store = TRowStore::PixelByPixel;
    TConversionKind Conversion = TConversionKind::Index;
  };
  // Row path of StoreScanline for rows that cover the full width.
  bool StoreFullRow(std::int32_t y);
  template <TConversionKind Kind, bool Keyed>
  void ConvertRow(std::int32_t count, TZoColor* dest);
  template <TConversionKind Kind>
  void ConvertRow(bool keyed, std::int32_t count, TZoColor* dest);
  void ConvertRow(std::int32_t count, TZoColor* dest);
  // Chooses the row rule and makes the row scratch, once per read.
  void PrepareRowPath();
  TZoColor PaletteColor(std::int32_t index) const;

  TChunkBuffer FChunk;
  // The stream the chunk loop reads, over Stream: set while the loop runs.
  TStream* FChunkSource = nullptr;
  TPNGHeader FHeader;
  std::unique_ptr<TMemoryStream> CompressedData;
  bool IndexedImage = false;
  std::uint32_t PassRows[8] = {};
  std::uint32_t PassColumns[8] = {};
  std::uint8_t CurrentPass = 0;
  std::uint8_t BytesPerPixel = 0;
  std::uint32_t SampleMasks[8] = {};
  std::uint8_t BitsPerSample = 0;
  std::uint8_t PixelsPerByte = 0;
  std::int32_t StartColumn = 0;
  std::int32_t StartRow = 0;
  std::int32_t ColumnStep = 0;
  std::int32_t RowStep = 0;
  std::int32_t FirstPass = 0;
  std::int32_t LastPass = 0;
  std::uint8_t* SpareLine = nullptr;
  std::uint8_t* CurrentLine = nullptr;
  std::uint8_t* PreviousLine = nullptr;
  TZoPalette* ReaderPalette = nullptr;
  TPixelStore PixelStore = nullptr;
  TSampleConversion SampleConversion = nullptr;
  bool HasTransparentKey = false;
  bool EndSeen = false;
  TSampleValue TransparentKey = 0;
  std::uint8_t SampleIndex = 0;
  std::uint32_t LinePosition = 0;
  TSampleValue CurrentPixel = 0;

  // A palette the reader made for a read into an image without one.
  std::unique_ptr<TZoPalette> FOwnPalette;
  // Scratch of the row path: one row of indices or colours, kept for one read.
  std::unique_ptr<std::int32_t[]> FRowIndices;
  std::unique_ptr<std::uint8_t[]> FRowBytes;  // indices of depths below 8, one per byte
  std::unique_ptr<TZoColor[]> FRowColors;
  TRowRule FRowRule;
  // LoadChunk has put the current chunk's data at the end of CompressedData.
  bool FChunkDataAppended = false;
  bool FImageDataSeen = false;  // an IDAT chunk has been loaded in this read
  // Inflated image data, many rows to one inflate call; rows are unfiltered
  // and taken apart where they lie.
  std::unique_ptr<std::uint8_t[]> FStaged;
  // Lines in memory the system zeroes as it is first touched.
  struct TFreeLine {
    void operator()(std::uint8_t* p) const { std::free(p); }
  };
  using TLine = std::unique_ptr<std::uint8_t[], TFreeLine>;
  // Line storage with the filter-type byte in front of the line.
  static TLine NewLine(std::uint64_t length);
  TLine FZeroLine;                // the line above the first row of every pass
  TLine FFirstLine, FSecondLine;  // wide rows' two lines
  std::uint64_t FStagedSize = 0;
  std::uint64_t FStagedBegin = 0;
  std::uint64_t FStagedEnd = 0;
  std::uint64_t FUninflated = 0;  // bytes of image data not inflated yet
  // The image data's inflated bytes, over CompressedData: it alone knows
  // which inflater makes them, and every failure is zlib's.
  std::unique_ptr<TInflateSource> FInflateSource;
  // Where the stream read is one in memory, CompressedData is a copy of its
  // IDAT chunks' data, which the inflater may give back as it passes them.
  class TImageDataCopy;
  std::unique_ptr<TImageDataCopy> FImageDataCopy;
  // Streamed image data: the IDAT chunks' data as one stream, the data
  // bytes of the current IDAT chunk not read yet and its CRC so far.
  std::unique_ptr<TStream> FImageData;
  std::uint32_t FImageDataLeft = 0;
  std::uint32_t FImageDataCRC = 0;
  // A failure met while this is set comes from the chunks, not the rows.
  bool FReadingChunks = false;
};

// Module start-up: registers the reader under the PNG type name.
void ZoReadPNGStartup();
void ZoReadPNGShutdown();

}  // namespace zoimage
