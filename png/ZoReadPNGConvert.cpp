// TZoReaderPNG: taking scanlines apart into pixels, the sample conversions and
// the pixel stores, with a row path for rows that cover the whole width.
#include "png/ZoReadPNG.h"
#include "runtime/Memory.h"

namespace zoimage {

namespace {

// The code turns one unfiltered scanline into image pixels, by two routes that give the same
// result. PrepareRowPath runs once before the rows, after PixelStore is chosen, and decides
// whether whole rows can be stored at once. For each row StoreScanline first offers the line to
// StoreFullRow; when that declines, it draws samples from NextPixelData and hands each to
// PixelStore. Both routes read CurrentLine and share SampleIndex and LinePosition, which must be
// zero at the start of a row. A change to a conversion or to the key test has to keep the two
// routes equal.
std::uint16_t Byte16(TSampleValue v, unsigned byte) {
  return static_cast<std::uint16_t>(((v >> (8 * byte)) & 0xFF) * 257);
}

// The cast drops the samples above the wanted one: from 0xABCD1234, sample 0 is 0x1234 and sample
// 1 is 0xABCD. Byte order is already settled by PixelValue.
std::uint16_t Sample16(TSampleValue v, unsigned sample) {
  return static_cast<std::uint16_t>(v >> (16 * sample));
}

// The TSampleValue of the pixel at p: its bytes, first byte lowest, or with
// 16-bit samples (words) each sample converted from big-endian.
inline TSampleValue PixelValue(const std::uint8_t* p, unsigned bytes, bool words) {
  TSampleValue v = 0;
  if (words) {
    for (unsigned k = 0; k < bytes / 2; ++k) {
      // Widening to TSampleValue comes before the shift, because the fourth sample moves up by 48
      // bits. Bytes 0x12 0x34 give the sample 0x1234.
      v |= TSampleValue{static_cast<std::uint16_t>(p[2 * k] << 8 | p[2 * k + 1])} << (16 * k);
    }
  } else {
    for (unsigned j = 0; j < bytes; ++j) v |= TSampleValue{p[j]} << (8 * j);
  }
  return v;
}

using TKind = TZoReaderPNG::TConversionKind;

// Bytes of a pixel that a conversion takes whole from the line; 0 for samples
// below 8 bits, which are taken apart.
constexpr unsigned PixelBytes(TKind kind) {
  // These sizes must match BytesPerPixel in the table of HeaderFormatRule, or the row path would
  // step through the line differently from NextPixelData.
  switch (kind) {
    case TKind::Grey8:
      return 1;
    case TKind::Grey16:
    case TKind::GreyAlpha8:
      return 2;
    case TKind::RGB8:
      return 3;
    case TKind::GreyAlpha16:
    case TKind::RGBA8:
      return 4;
    case TKind::RGB16:
      return 6;
    case TKind::RGBA16:
      return 8;
    default:
      return 0;
  }
}

// The compile-time counterpart of the BitDepth == 16 test in NextPixelData; both must pick the
// same byte order for a format.
constexpr bool WordSamples(TKind kind) {
  return kind == TKind::Grey16 || kind == TKind::RGB16 || kind == TKind::GreyAlpha16 ||
         kind == TKind::RGBA16;
}

// The samples of a line of depth Bits below 8, first sample in the highest
// bits, one per byte.
template <unsigned Bits>
void UnpackSamples(const std::uint8_t* line, std::int32_t count, std::uint8_t* dest) {
  constexpr unsigned perByte = 8 / Bits;
  constexpr unsigned mask = (1u << Bits) - 1;
  for (std::int32_t x = 0; x < count; ++x) {
    // With Bits 2 and x 5, the sample is the second of byte 1: 5 % 4 is 1, so the shift is 8 - 2 *
    // 2 = 4 and the mask keeps bits 5 and 4.
    const unsigned shift = 8 - Bits * (static_cast<unsigned>(x) % perByte + 1);
    dest[x] = static_cast<std::uint8_t>((line[x / perByte] >> shift) & mask);
  }
}

// The first of count indices at or beyond limit; count when none is.
template <class T>
std::int32_t FirstIndexBeyond(const T* row, std::int32_t count, std::int32_t limit) {
  // A byte is at most 255, so with 256 or more palette entries no index can be out of range and
  // the scan is skipped.
  if (limit > 0xFF && sizeof(T) == 1) return count;
  for (std::int32_t x = 0; x < count; ++x) {
    if (static_cast<std::int32_t>(row[x]) >= limit) return x;
  }
  return count;
}

// Stores a row of indices up to the first beyond the palette, which then
// fails as its single store does.
template <class T>
void StoreIndexRow(TZoCustomImage& image, std::int32_t y, std::int32_t count, const T* row) {
  // With 4 palette entries and the row 0, 3, 7, 1, good is 2: two pixels are stored together, then
  // SetPixel gets the index 7 at column 2. Nothing after that column is stored.
  const std::int32_t good = FirstIndexBeyond(row, count, image.Palette()->Count());
  if constexpr (sizeof(T) == 1) {
    image.SetPixelBytes(0, y, good, row);
  } else {
    image.SetPixels(0, y, good, row);
  }
  if (good < count) image.SetPixel(good, y, row[good]);
}

// Wider rows of colours go pixel by pixel: a row of colours is made (and
// zeroed) at once, and for a wide header of few rows it would cost many times
// the image itself.
constexpr std::int32_t MaxColorRowPixels = 1 << 20;

}  // namespace

// Pixels of several bytes leave SampleIndex at 0, so each call loads the next pixel. A one-byte
// load is kept in CurrentPixel and handed out sample by sample until PixelsPerByte are used. Rows
// may end inside a byte, which is why callers reset both positions: 5 samples of 2 bits leave 3
// unused in the second byte.
TSampleValue TZoReaderPNG::NextPixelData() {
  if (SampleIndex == 0) {
    // CurrentLine stays as it is: it is the previous line of the next row.
    CurrentPixel = PixelValue(CurrentLine + LinePosition, BytesPerPixel, FHeader.BitDepth == 16);
    LinePosition += BytesPerPixel;
  }
  if (BytesPerPixel != 1) return CurrentPixel;
  // At depth 4 the byte 0xA7 gives (0xA7 & 0xF0) >> 4 = 0xA, then 0x7 with no shift. At depth 8
  // the mask is 0xFF and BitsPerSample is 0, so the byte passes through and SampleIndex wraps at
  // once.
  const TSampleValue sample = (CurrentPixel & SampleMasks[SampleIndex]) >>
                              ((PixelsPerByte - SampleIndex - 1) * BitsPerSample);
  if (++SampleIndex == PixelsPerByte) SampleIndex = 0;
  return sample;
}

void TZoReaderPNG::StoreScanline(std::int32_t y, std::uint8_t* /*line: CurrentLine*/) {
  if (StoreFullRow(y)) return;
  // StoreFullRow can decline before it touches these, so they are reset here too.
  SampleIndex = 0;
  LinePosition = 0;
  const std::uint32_t columns = PassColumns[CurrentPass];
  for (std::uint32_t x = 0; x < columns; ++x) {
    // Maps a column of the pass to one of the image: Adam7's second pass starts at 4 with step 8,
    // so x = 0, 1, 2 go to 4, 12, 20.
    const std::int32_t column = static_cast<std::int32_t>(x) * ColumnStep + StartColumn;
    const TSampleValue v = NextPixelData();
    (this->*PixelStore)(column, y, v);
  }
}

// PrepareRowPath compares PixelStore with these same functions, so a new store added here goes
// pixel by pixel until it gets a row rule there. The transparent key plays no part for indexed
// images.
TZoReaderPNG::TPixelStore TZoReaderPNG::ChoosePixelStore() {
  if (IndexedImage) {
    return FImage->UsesPalette() ? &TZoReaderPNG::StorePaletteIndex
                                 : &TZoReaderPNG::StorePaletteColor;
  }
  return HasTransparentKey ? &TZoReaderPNG::StoreConvertedKeyed : &TZoReaderPNG::StoreConverted;
}

TZoColor TZoReaderPNG::PaletteColor(std::int32_t index) const {
  // Without a PLTE chunk the palette counts as empty.
  if (ReaderPalette == nullptr) RaiseInvalidIndex(iePaletteWord, index);
  return ReaderPalette->ColorAt(index);
}

void TZoReaderPNG::StorePaletteIndex(std::int32_t column, std::int32_t row, TSampleValue v) {
  FImage->SetPixel(column, row, static_cast<std::int32_t>(static_cast<std::uint32_t>(v)));
}

void TZoReaderPNG::StorePaletteColor(std::int32_t column, std::int32_t row, TSampleValue v) {
  FImage->SetColor(column, row,
                   PaletteColor(static_cast<std::int32_t>(static_cast<std::uint32_t>(v))));
}

void TZoReaderPNG::StoreConvertedKeyed(std::int32_t column, std::int32_t row, TSampleValue v) {
  TZoColor c = (this->*SampleConversion)(v);
  // The key is compared with the raw samples, before scaling, and only alpha changes: the pixel
  // keeps its colour.
  if (v == TransparentKey) c.alpha = 0;
  FImage->SetColor(column, row, c);
}

void TZoReaderPNG::StoreConverted(std::int32_t column, std::int32_t row, TSampleValue v) {
  FImage->SetColor(column, row, (this->*SampleConversion)(v));
}

TZoColor TZoReaderPNG::Grey1ToColor(TSampleValue v) const {
  return v == 0 ? TZoColor{0, 0, 0, 0xFFFF} : TZoColor{0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF};
}

TZoColor TZoReaderPNG::Grey2ToColor(TSampleValue v) const {
  // The factor repeats the two bits over all 16, so 2 becomes 0xAAAA and 3 becomes exactly 0xFFFF.
  const auto g = static_cast<std::uint16_t>((v & 3) * 0x5555);
  return TZoColor{g, g, g, 0xFFFF};
}

TZoColor TZoReaderPNG::Grey4ToColor(TSampleValue v) const {
  // Repeats the four bits over all 16: 7 becomes 0x7777 and 15 becomes 0xFFFF.
  const auto g = static_cast<std::uint16_t>((v & 15) * 0x1111);
  return TZoColor{g, g, g, 0xFFFF};
}

TZoColor TZoReaderPNG::Grey8ToColor(TSampleValue v) const {
  const std::uint16_t g = Byte16(v, 0);
  return TZoColor{g, g, g, 0xFFFF};
}

TZoColor TZoReaderPNG::Grey16ToColor(TSampleValue v) const {
  const std::uint16_t g = Sample16(v, 0);
  return TZoColor{g, g, g, 0xFFFF};
}

TZoColor TZoReaderPNG::RGB8ToColor(TSampleValue v) const {
  // Red is byte 0 because PixelValue puts the first byte of the line lowest. Bytes 0x10 0x20 0x30
  // give 0x1010, 0x2020, 0x3030, since multiplying by 257 repeats a byte and takes 0xFF to 0xFFFF.
  return TZoColor{Byte16(v, 0), Byte16(v, 1), Byte16(v, 2), 0xFFFF};
}

TZoColor TZoReaderPNG::RGB16ToColor(TSampleValue v) const {
  return TZoColor{Sample16(v, 0), Sample16(v, 1), Sample16(v, 2), 0xFFFF};
}

TZoColor TZoReaderPNG::GreyAlpha8ToColor(TSampleValue v) const {
  const std::uint16_t g = Byte16(v, 0);
  return TZoColor{g, g, g, Byte16(v, 1)};
}

TZoColor TZoReaderPNG::GreyAlpha16ToColor(TSampleValue v) const {
  const std::uint16_t g = Sample16(v, 0);
  return TZoColor{g, g, g, Sample16(v, 1)};
}

TZoColor TZoReaderPNG::RGBA8ToColor(TSampleValue v) const {
  return TZoColor{Byte16(v, 0), Byte16(v, 1), Byte16(v, 2), Byte16(v, 3)};
}

TZoColor TZoReaderPNG::RGBA16ToColor(TSampleValue v) const {
  return TZoColor{Sample16(v, 0), Sample16(v, 1), Sample16(v, 2), Sample16(v, 3)};
}

// Kind and Keyed are fixed at compile time, so the conversion, the pixel size and the need for a
// key test are settled outside the pixel loop. The conversion picked here must be the one
// HeaderFormatRule lists for the same kind, as the pixel-by-pixel route uses that one.
template <TZoReaderPNG::TConversionKind Kind, bool Keyed>
void TZoReaderPNG::ConvertRow(std::int32_t count, TZoColor* dest) {
  constexpr TSampleConversion conversion = [] {
    switch (Kind) {
      case TKind::Grey1:
        return &TZoReaderPNG::Grey1ToColor;
      case TKind::Grey2:
        return &TZoReaderPNG::Grey2ToColor;
      case TKind::Grey4:
        return &TZoReaderPNG::Grey4ToColor;
      case TKind::Grey8:
        return &TZoReaderPNG::Grey8ToColor;
      case TKind::Grey16:
        return &TZoReaderPNG::Grey16ToColor;
      case TKind::RGB8:
        return &TZoReaderPNG::RGB8ToColor;
      case TKind::RGB16:
        return &TZoReaderPNG::RGB16ToColor;
      case TKind::GreyAlpha8:
        return &TZoReaderPNG::GreyAlpha8ToColor;
      case TKind::GreyAlpha16:
        return &TZoReaderPNG::GreyAlpha16ToColor;
      case TKind::RGBA8:
        return &TZoReaderPNG::RGBA8ToColor;
      // Takes in RGBA16 and any kind without a case of its own, so a new kind needs its case here.
      default:
        return &TZoReaderPNG::RGBA16ToColor;
    }
  }();
  constexpr unsigned bytes = PixelBytes(Kind);
  SampleIndex = 0;
  LinePosition = 0;
  if constexpr (bytes == 0) {
    for (std::int32_t x = 0; x < count; ++x) {
      const TSampleValue v = NextPixelData();
      TZoColor c = (this->*conversion)(v);
      if (Keyed && v == TransparentKey) c.alpha = 0;
      dest[x] = c;
    }
  } else {
    // Pixels of whole bytes are read straight from the line, with the
    // pixel's size known here.
    const std::uint8_t* p = CurrentLine;
    for (std::int32_t x = 0; x < count; ++x, p += bytes) {
      const TSampleValue v = PixelValue(p, bytes, WordSamples(Kind));
      TZoColor c = (this->*conversion)(v);
      if (Keyed && v == TransparentKey) c.alpha = 0;
      dest[x] = c;
    }
    // Leaves the position where NextPixelData would have: 10 pixels of RGB8 end at 30.
    LinePosition = static_cast<std::uint32_t>(count) * bytes;
  }
}

// Turns the run-time flag into a template argument once per row.
template <TZoReaderPNG::TConversionKind Kind>
void TZoReaderPNG::ConvertRow(bool keyed, std::int32_t count, TZoColor* dest) {
  if (keyed) {
    ConvertRow<Kind, true>(count, dest);
  } else {
    ConvertRow<Kind, false>(count, dest);
  }
}

void TZoReaderPNG::ConvertRow(std::int32_t count, TZoColor* dest) {
  const bool keyed = FRowRule.Store == TRowStore::KeyedColors;
  switch (FRowRule.Conversion) {
    case TKind::Grey1:
      return ConvertRow<TKind::Grey1>(keyed, count, dest);
    case TKind::Grey2:
      return ConvertRow<TKind::Grey2>(keyed, count, dest);
    case TKind::Grey4:
      return ConvertRow<TKind::Grey4>(keyed, count, dest);
    case TKind::Grey8:
      return ConvertRow<TKind::Grey8>(keyed, count, dest);
    case TKind::Grey16:
      return ConvertRow<TKind::Grey16>(keyed, count, dest);
    case TKind::RGB8:
      return ConvertRow<TKind::RGB8>(keyed, count, dest);
    case TKind::RGB16:
      return ConvertRow<TKind::RGB16>(keyed, count, dest);
    case TKind::GreyAlpha8:
      return ConvertRow<TKind::GreyAlpha8>(keyed, count, dest);
    case TKind::GreyAlpha16:
      return ConvertRow<TKind::GreyAlpha16>(keyed, count, dest);
    case TKind::RGBA8:
      return ConvertRow<TKind::RGBA8>(keyed, count, dest);
    case TKind::RGBA16:
      return ConvertRow<TKind::RGBA16>(keyed, count, dest);
    // Not reached from StoreFullRow: it converts only for the two colour stores, which
    // PrepareRowPath sets for images that are not indexed.
    case TKind::Index:
      break;
  }
}

// Needs PixelStore, SampleConversion and the image's width to be final, since the rule and the
// buffers chosen here serve all rows that follow. A store that matches none of the tests keeps the
// default rule.
void TZoReaderPNG::PrepareRowPath() {
  // The row path stands in for the reader's own stores only: a store that a
  // subclass chose goes pixel by pixel.
  FRowRule = TRowRule{};
  if (IndexedImage) {
    if (FImage->UsesPalette() && PixelStore == &TZoReaderPNG::StorePaletteIndex) {
      FRowRule.Store = TRowStore::Indices;
    } else if (!FImage->UsesPalette() && PixelStore == &TZoReaderPNG::StorePaletteColor) {
      FRowRule.Store = TRowStore::PaletteColors;
    }
  } else if (SampleConversion != nullptr) {
    if (!HasTransparentKey && PixelStore == &TZoReaderPNG::StoreConverted) {
      FRowRule.Store = TRowStore::Colors;
    } else if (HasTransparentKey && PixelStore == &TZoReaderPNG::StoreConvertedKeyed) {
      FRowRule.Store = TRowStore::KeyedColors;
    }
    FRowRule.Conversion = HeaderFormatRule().Kind;
  }
  FRowIndices.reset();
  FRowBytes.reset();
  FRowColors.reset();
  // StoreFullRow writes PassColumns entries into buffers of this length, so the image must be at
  // least as wide as the header says.
  const std::int32_t width = FImage->Width();
  switch (FRowRule.Store) {
    case TRowStore::Indices:
      // 8-bit lines are stored as they are; other depths are unpacked first.
      if (FHeader.BitDepth < 8) {
        FRowBytes = NewArray<std::uint8_t>(width);
      } else if (FHeader.BitDepth > 8) {
        FRowIndices = NewArray<std::int32_t>(width);
      }
      break;
    case TRowStore::PaletteColors:
    case TRowStore::Colors:
    case TRowStore::KeyedColors:
      if (width <= MaxColorRowPixels) {
        FRowColors = NewArray<TZoColor>(width);
      } else {
        // StoreFullRow then declines each row and StoreScanline falls back to PixelStore, which is
        // already set. Index rows are not subject to this limit.
        FRowRule.Store = TRowStore::PixelByPixel;
      }
      break;
    case TRowStore::PixelByPixel:
      break;
  }
}

// True means the row is finished; false means nothing of it was stored and the caller must do it.
// Besides images without interlacing, Adam7's last pass qualifies, as it starts at column 0 with
// step 1.
bool TZoReaderPNG::StoreFullRow(std::int32_t y) {
  // Only rows that hold every column of the image, in order.
  if (ColumnStep != 1 || StartColumn != 0) return false;
  const auto count = static_cast<std::int32_t>(PassColumns[CurrentPass]);
  SampleIndex = 0;
  LinePosition = 0;
  switch (FRowRule.Store) {
    case TRowStore::Indices: {
      if (FHeader.BitDepth == 8) {
        StoreIndexRow(*FImage, y, count, CurrentLine);
      } else if (FHeader.BitDepth < 8) {
        std::uint8_t* row = FRowBytes.get();
        switch (FHeader.BitDepth) {
          case 1:
            UnpackSamples<1>(CurrentLine, count, row);
            break;
          case 2:
            UnpackSamples<2>(CurrentLine, count, row);
            break;
          // Only depth 4 is left: HeaderFormatRule accepts no other depths below 8 than 1, 2 and
          // 4.
          default:
            UnpackSamples<4>(CurrentLine, count, row);
            break;
        }
        StoreIndexRow(*FImage, y, count, row);
      } else {
        std::int32_t* row = FRowIndices.get();
        for (std::int32_t x = 0; x < count; ++x) {
          row[x] = static_cast<std::int32_t>(static_cast<std::uint32_t>(NextPixelData()));
        }
        StoreIndexRow(*FImage, y, count, row);
      }
      return true;
    }
    case TRowStore::PaletteColors: {
      // Without a palette there are 0 entries, so the first index fails the check below before the
      // null colours are read.
      const std::int32_t entries = ReaderPalette != nullptr ? ReaderPalette->Count() : 0;
      const TZoColor* colors = ReaderPalette != nullptr ? ReaderPalette->Colors() : nullptr;
      TZoColor* row = FRowColors.get();
      for (std::int32_t x = 0; x < count; ++x) {
        const auto index = static_cast<std::int32_t>(static_cast<std::uint32_t>(NextPixelData()));
        if (index >= entries) {
          // The pixels before the bad index are stored first, as they would be pixel by pixel: a
          // bad index at x = 5 leaves columns 0 to 4 in the image.
          FImage->SetColors(0, y, x, row);
          RaiseInvalidIndex(iePaletteWord, index);
        }
        row[x] = colors[index];
      }
      FImage->SetColors(0, y, count, row);
      return true;
    }
    case TRowStore::Colors:
    case TRowStore::KeyedColors:
      ConvertRow(count, FRowColors.get());
      FImage->SetColors(0, y, count, FRowColors.get());
      return true;
    case TRowStore::PixelByPixel:
      break;
  }
  return false;
}

}  // namespace zoimage
