// TZoReaderPNG: pass geometry, scanline reading and the reversal of filters.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "png/ZoFilters.h"
#include "png/ZoReadPNG.h"
#include "runtime/Memory.h"
#include "runtime/Overrides.h"
#include "runtime/Pieces.h"

namespace zoimage {

namespace {

struct TPassPlace {
  std::int32_t StartColumn, StartRow, ColumnStep, RowStep;
};

// Pass 0 is a whole image without interlacing; passes 1 to 7 are Adam7's.
constexpr TPassPlace PassPlaces[8] = {
    {0, 0, 1, 1}, {0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8},
    {2, 0, 4, 4}, {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2},
};

struct TSampleLayout {
  std::uint8_t PixelsPerByte;
  std::uint8_t BitsPerSample;
  std::uint32_t Masks[8];
};

constexpr TSampleLayout LayoutDepth1 = {8, 1, {0x80, 0x40, 0x20, 0x10, 0x08, 0x04, 0x02, 0x01}};
constexpr TSampleLayout LayoutDepth2 = {4, 2, {0xC0, 0x30, 0x0C, 0x03}};
constexpr TSampleLayout LayoutDepth4 = {2, 4, {0xF0, 0x0F}};
constexpr TSampleLayout LayoutDepth8 = {1, 0, {0xFF}};

std::uint32_t PassLength(std::uint32_t size, std::int32_t start, std::int32_t step) {
  const auto s = static_cast<std::uint32_t>(step);
  return size / s + (size % s > static_cast<std::uint32_t>(start) ? 1 : 0);
}

// Inflated bytes held besides the two rows in use: the rows of one inflate
// call, and still in the processor's cache when they are unfiltered.
constexpr std::uint64_t StagedBytes = 1 << 20;
// Rows wider than this are inflated one by one, straight into a line buffer.
constexpr std::uint64_t WideRowBytes = 256 << 10;
// The most bytes asked of one inflate call, whose count is 32-bit.
constexpr std::uint64_t MaxInflateCall = MaxPieceBytes;

}  // namespace

// Line storage with the filter-type byte in front of the line. Zeroed by the
// system as it is first touched: a header's width costs no memory until image
// data arrive.
TZoReaderPNG::TLine TZoReaderPNG::NewLine(std::uint64_t length) {
  auto* line = static_cast<std::uint8_t*>(std::calloc(length + 1, 1));
  if (line == nullptr) RaiseOutOfMemory();
  return TZoReaderPNG::TLine(line);
}

void TZoReaderPNG::DecodeImageData() {
  PrepareDecoding();
  DecodePasses();
}

const TZoReaderPNG::TFormatRule& TZoReaderPNG::HeaderFormatRule() const {
  using R = TZoReaderPNG;
  using K = TConversionKind;
  static constexpr TFormatRule Rules[] = {
      {0, 1, 1, K::Grey1, &R::Grey1ToColor},
      {0, 2, 1, K::Grey2, &R::Grey2ToColor},
      {0, 4, 1, K::Grey4, &R::Grey4ToColor},
      {0, 8, 1, K::Grey8, &R::Grey8ToColor},
      {0, 16, 2, K::Grey16, &R::Grey16ToColor},
      {2, 8, 3, K::RGB8, &R::RGB8ToColor},
      {2, 16, 6, K::RGB16, &R::RGB16ToColor},
      {3, 1, 1, K::Index, nullptr},
      {3, 2, 1, K::Index, nullptr},
      {3, 4, 1, K::Index, nullptr},
      {3, 8, 1, K::Index, nullptr},
      {3, 16, 2, K::Index, nullptr},
      {4, 8, 2, K::GreyAlpha8, &R::GreyAlpha8ToColor},
      {4, 16, 4, K::GreyAlpha16, &R::GreyAlpha16ToColor},
      {6, 8, 4, K::RGBA8, &R::RGBA8ToColor},
      {6, 16, 8, K::RGBA16, &R::RGBA16ToColor},
  };
  for (const TFormatRule& rule : Rules) {
    if (rule.ColorType == FHeader.ColorType && rule.BitDepth == FHeader.BitDepth) return rule;
  }
  throw PNGImageException(FormatText(SUnsupportedFormat, FHeader.BitDepth, FHeader.ColorType));
}

void TZoReaderPNG::PrepareDecoding() {
  if (FHeader.Interlace == 0) {
    FirstPass = 0;
    LastPass = 0;
    PassRows[0] = FHeader.Height;
    PassColumns[0] = FHeader.Width;
  } else {
    FirstPass = 1;
    LastPass = 7;
    for (int p = 1; p <= 7; ++p) {
      const TPassPlace& place = PassPlaces[p];
      PassRows[p] = PassLength(FHeader.Height, place.StartRow, place.RowStep);
      PassColumns[p] = PassLength(FHeader.Width, place.StartColumn, place.ColumnStep);
    }
  }
  IndexedImage = FHeader.ColorType == 3;

  const TFormatRule& rule = HeaderFormatRule();
  BytesPerPixel = rule.BytesPerPixel;
  SampleConversion = rule.Conversion;

  const TSampleLayout& layout = FHeader.BitDepth == 1   ? LayoutDepth1
                                : FHeader.BitDepth == 2 ? LayoutDepth2
                                : FHeader.BitDepth == 4 ? LayoutDepth4
                                                        : LayoutDepth8;
  PixelsPerByte = layout.PixelsPerByte;
  BitsPerSample = layout.BitsPerSample;
  std::copy(std::begin(layout.Masks), std::end(layout.Masks), SampleMasks);
}

void TZoReaderPNG::DecodePasses() {
  PixelStore = ChoosePixelStore();
  PrepareRowPath();
  // A subclass's own UnfilterByte sees every filtered byte; the reader's
  // own goes a line at a time, to the same bytes.
  const bool byteByByte = UnfilterByteOverridden();

  // The line pointers never outlive their storage.
  struct TLineCleanup {
    TZoReaderPNG& Reader;
    ~TLineCleanup() {
      Reader.CurrentLine = nullptr;
      Reader.PreviousLine = nullptr;
      Reader.SpareLine = nullptr;
      Reader.FInflateSource.reset();
      Reader.ReleaseRowMemory();
    }
  } cleanup{*this};
  DecodeRows(byteByByte);
}

std::uint64_t TZoReaderPNG::ImageDataBytes(std::uint64_t* widest) const {
  std::uint64_t total = 0;
  for (int pass = FirstPass; pass <= LastPass; ++pass) {
    if (PassRows[pass] == 0 || PassColumns[pass] == 0) continue;
    const std::uint64_t row = LineBytes(PassColumns[pass]) + 1;
    total += row * PassRows[pass];
    if (widest != nullptr) *widest = std::max(*widest, row);
  }
  return total;
}

void TZoReaderPNG::TakeRowMemory() {
  PrepareDecoding();
  std::uint64_t widest = 0;
  ImageDataBytes(&widest);
  // Rows too wide for the staging buffer are inflated one by one into two
  // line buffers, which is all the memory they take besides the image.
  const bool staged = widest <= WideRowBytes;
  FStagedSize = staged ? StagedBytes + 2 * widest : 0;
  if (staged) FStaged = NewArray<std::uint8_t>(FStagedSize);
  // The line above the first row of every pass: zeros.
  FZeroLine = NewLine(staged ? widest : 0);
  FFirstLine = NewLine(staged ? 0 : widest);
  FSecondLine = NewLine(staged ? 0 : widest);
}

void TZoReaderPNG::ReleaseRowMemory() {
  FStaged.reset();
  FZeroLine.reset();
  FFirstLine.reset();
  FSecondLine.reset();
}

void TZoReaderPNG::DecodeRows(bool byteByByte) {
  // Rows are inflated many at a time into the staging buffer, never past the
  // image data, and unfiltered where they lie.
  if (FZeroLine == nullptr) TakeRowMemory();
  std::uint64_t widest = 0;
  const std::uint64_t total = ImageDataBytes(&widest);
  FStagedBegin = FStagedEnd = 0;
  FUninflated = total;
  const bool staged = FStaged != nullptr;
  std::uint8_t* const zeros = FZeroLine.get();
  std::uint8_t* const first = FFirstLine.get();
  std::uint8_t* const second = FSecondLine.get();

  // The inflater comes after the rows' own memory, taken before any thread
  // started: what more threads need beside it, they take or do without, so
  // one processor's outcome is every count's.
  FInflateSource = FImageData != nullptr ? std::make_unique<TInflateSource>(FImageData.get())
                                         : std::make_unique<TInflateSource>(CompressedData.get(),
                                                                            InflateSettings(total));

  for (int pass = FirstPass; pass <= LastPass; ++pass) {
    CurrentPass = static_cast<std::uint8_t>(pass);
    const TPassPlace& place = PassPlaces[pass];
    StartColumn = place.StartColumn;
    StartRow = place.StartRow;
    ColumnStep = place.ColumnStep;
    RowStep = place.RowStep;
    const std::uint32_t rows = PassRows[pass];
    const std::uint32_t columns = PassColumns[pass];
    if (rows == 0 || columns == 0) continue;  // nothing of it is in the data

    const std::uint64_t length = LineBytes(columns);
    // The line above the pass's first row: zeros.
    if (!staged) std::memset(second, 0, length + 1);
    CurrentLine = staged ? zeros : first + 1;
    PreviousLine = staged ? nullptr : second + 1;
    for (std::uint32_t r = 0; r < rows; ++r) {
      SpareLine = PreviousLine;
      PreviousLine = CurrentLine;
      if (staged) {
        CurrentLine = NextRow(length + 1, r > 0) + 1;
      } else {
        CurrentLine = SpareLine;
        ReadRow(CurrentLine - 1, length + 1);
      }
      const auto y = static_cast<std::int32_t>(r) * RowStep + StartRow;
      const std::uint8_t filterType = CurrentLine[-1];
      if (filterType > 4) throw PNGImageException(FormatText(SInvalidFilterType, filterType));
      if (filterType != 0) {
        if (byteByByte) {
          for (std::uint64_t i = 0; i < length; ++i) {
            CurrentLine[i] = UnfilterByte(filterType, static_cast<std::int32_t>(i), CurrentLine[i]);
          }
        } else {
          UnfilterLine(filterType, CurrentLine, PreviousLine, BytesPerPixel, length);
        }
      }
      StoreScanline(y, CurrentLine);
    }
    CurrentLine = nullptr;
    PreviousLine = nullptr;
    SpareLine = nullptr;
  }
  // A broken end of the zlib stream is a broken file, whatever the rows.
  FinishImageData();
}

std::uint64_t TZoReaderPNG::LineBytes(std::uint32_t columns) const {
  return BytesPerPixel == 1 ? (std::uint64_t{columns} + PixelsPerByte - 1) / PixelsPerByte
                            : std::uint64_t{BytesPerPixel} * columns;
}

void TZoReaderPNG::ReadRow(std::uint8_t* dest, std::uint64_t count) {
  while (count > 0) {
    const std::uint64_t got =
        InflateImageData(dest, static_cast<std::int32_t>(std::min(count, MaxInflateCall)));
    dest += got;
    count -= got;
  }
}

std::uint8_t* TZoReaderPNG::NextRow(std::uint64_t rowBytes, bool keepPrevious) {
  if (FStagedEnd - FStagedBegin < rowBytes) {
    // What is left, and the row before it when it is still needed, moves to
    // the front; the rest of the buffer fills with what inflate gives.
    const std::uint64_t keep = keepPrevious ? FStagedBegin - rowBytes : FStagedBegin;
    std::memmove(FStaged.get(), FStaged.get() + keep, FStagedEnd - keep);
    FStagedBegin -= keep;
    FStagedEnd -= keep;
    if (keepPrevious) PreviousLine = FStaged.get() + FStagedBegin - rowBytes + 1;
    // A zlib failure met while inflating ahead belongs to the first row that
    // needs bytes after it, as it would if each row were inflated by itself.
    while (FStagedEnd - FStagedBegin < rowBytes) {
      const std::uint64_t want = std::min({FStagedSize - FStagedEnd, FUninflated, MaxInflateCall});
      const std::uint64_t got =
          InflateImageData(FStaged.get() + FStagedEnd, static_cast<std::int32_t>(want));
      FStagedEnd += got;
      FUninflated -= got;
    }
  }
  std::uint8_t* const row = FStaged.get() + FStagedBegin;
  FStagedBegin += rowBytes;
  return row;
}

std::uint64_t TZoReaderPNG::InflateImageData(std::uint8_t* dest, std::int32_t count) {
  const std::size_t got =
      count > 0 ? FInflateSource->Read(dest, static_cast<std::size_t>(count)) : 0;
  // The zlib stream ended early: no row may keep bytes never decoded.
  if (got == 0) throw PNGImageException(SImageDataEndsEarly);
  return got;
}

void TZoReaderPNG::FinishImageData() { FInflateSource->Finish(); }

std::uint8_t TZoReaderPNG::UnfilterByte(std::uint8_t filterType, std::int32_t index,
                                        std::uint8_t byte) {
  return static_cast<std::uint8_t>(byte + FilterPredictorAt(filterType, CurrentLine, PreviousLine,
                                                            BytesPerPixel,
                                                            static_cast<std::uint32_t>(index)));
}

bool TZoReaderPNG::UnfilterByteOverridden() const {
  ZO_RETURN_OVERRIDDEN(TZoReaderPNG, UnfilterByte);
}

}  // namespace zoimage
