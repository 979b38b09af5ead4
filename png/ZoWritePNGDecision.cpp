// The header decision: colour type, bit depth, palette, transparency and
// how a colour becomes sample bytes.
#include <vector>

#include "png/ZoWritePNG.h"

namespace zoimage {

namespace {

// The samples a colour is written with, alpha aside: grey or red, green and
// blue, whole or their high bytes.
std::uint64_t KeySamples(const TZoColor& c, bool grey, bool words) {
  const int shift = words ? 0 : 8;
  if (grey) return std::uint64_t{GreyLevel(c)} >> shift;
  return std::uint64_t{c.red} >> shift | (std::uint64_t{c.green} >> shift) << 16 |
         (std::uint64_t{c.blue} >> shift) << 32;
}

// Calls visit for the colours the pixels use until it answers false: the
// palette entries named by some pixel in index order, or the pixels' colours
// row by row. An index outside the palette names no colour; writing the
// pixel fails later with its message.
template <class F>
void VisitUsedColors(const TZoCustomImage& image, F visit) {
  const std::int32_t width = image.Width();
  const std::int32_t height = image.Height();
  if (width <= 0 || height <= 0) return;
  if (image.UsesPalette()) {
    const TZoPalette& palette = *image.Palette();
    std::vector<bool> used(static_cast<std::size_t>(palette.Count()));
    std::vector<std::int32_t> row(static_cast<std::size_t>(width));
    for (std::int32_t y = 0; y < height; ++y) {
      image.GetPixels(0, y, width, row.data());
      for (const std::int32_t i : row) {
        if (i >= 0 && i < palette.Count()) used[static_cast<std::size_t>(i)] = true;
      }
    }
    for (std::int32_t i = 0; i < palette.Count(); ++i) {
      if (used[static_cast<std::size_t>(i)] && !visit(palette.ColorAt(i))) return;
    }
    return;
  }
  std::vector<TZoColor> row(static_cast<std::size_t>(width));
  for (std::int32_t y = 0; y < height; ++y) {
    image.GetColors(0, y, width, row.data());
    for (const TZoColor& c : row) {
      if (!visit(c)) return;
    }
  }
}

}  // namespace

void TZoWriterPNG::DecideHeader(TPNGHeader& header) {
  TZoCustomImage& image = *Image();
  header = TPNGHeader{};
  header.Width = FileOrder32(static_cast<std::uint32_t>(image.Width()));
  header.Height = FileOrder32(static_cast<std::uint32_t>(image.Height()));

  int alphaClass = WriteAlpha ? ClassifyAlpha() : 0;

  WriterPalette = nullptr;
  if (WriteIndexed) {
    if (image.UsesPalette()) {
      FBuiltPalette.reset();
      WriterPalette = image.Palette();
    } else {
      auto built = std::make_unique<TZoPalette>(16);
      built->BuildFromImage(image);
      FBuiltPalette = std::move(built);
      WriterPalette = FBuiltPalette.get();
    }
    if (WriterPalette->Count() > 256) throw PNGImageException(STooManyColors);
    header.ColorType = 3;
    header.BitDepth = 8;
    BytesPerPixel = 1;
    UseTransparencyChunk = alphaClass > 1;
  } else {
    FBuiltPalette.reset();
    // A key must mark exactly the transparent pixels; where it cannot, the
    // file keeps an alpha channel.
    if (alphaClass > 1) alphaClass = ClassifyKeyedAlpha();
    header.ColorType = alphaClass == 3 ? 4 : 0;
    UseTransparencyChunk = alphaClass == 2;
    if (!WriteGreyScale) header.ColorType += 2;
    header.BitDepth = WriteWordSamples ? 16 : 8;
    ChooseColorConversion(header);
  }
  header.Compression = 0;
  header.Filter = 0;
  header.Interlace = 0;
}

int TZoWriterPNG::ClassifyAlpha() {
  const TZoCustomImage& image = *Image();
  TransparentColor.alpha = 0xFFFF;
  bool transparent = false;
  bool translucent = false;
  // The last transparent colour visited wins, so visits run backwards.
  auto visit = [&](const TZoColor& c) {
    if (c.alpha == 0) {
      transparent = true;
      TransparentColor = c;
    } else if (c.alpha != 0xFFFF) {
      translucent = true;
    }
  };
  if (image.UsesPalette()) {
    const TZoPalette& palette = *image.Palette();
    for (std::int32_t i = palette.Count() - 1; i >= 0; --i) visit(palette.ColorAt(i));
  } else {
    for (std::int32_t y = image.Height() - 1; y >= 0 && !(transparent && translucent); --y) {
      for (std::int32_t x = image.Width() - 1; x >= 0; --x) {
        visit(image.GetColor(x, y));
        if (transparent && translucent) break;
      }
    }
  }
  return 1 + (transparent ? 1 : 0) + (translucent ? 1 : 0);
}

int TZoWriterPNG::ClassifyKeyedAlpha() {
  const TZoCustomImage& image = *Image();
  const bool grey = WriteGreyScale;
  const bool words = WriteWordSamples;
  bool transparent = false;
  bool keyless = false;  // translucent, or two keys
  std::uint64_t key = 0;
  VisitUsedColors(image, [&](const TZoColor& c) {
    if (c.alpha == 0) {
      const std::uint64_t k = KeySamples(c, grey, words);
      if (!transparent) {
        transparent = true;
        key = k;
        TransparentColor = c;
      } else if (k != key) {
        keyless = true;
      }
    } else if (c.alpha != 0xFFFF) {
      keyless = true;
    }
    return !keyless;
  });
  if (keyless) return 3;
  if (!transparent) return 1;
  bool shared = false;
  VisitUsedColors(image, [&](const TZoColor& c) {
    shared = c.alpha == 0xFFFF && KeySamples(c, grey, words) == key;
    return !shared;
  });
  return shared ? 3 : 2;
}

void TZoWriterPNG::ChooseColorConversion() { ChooseColorConversion(Header); }

void TZoWriterPNG::ChooseColorConversion(const TPNGHeader& header) {
  struct TChoice {
    TColorConversion Conversion;
    std::uint8_t BytesPerPixel;
  };
  TChoice choice{nullptr, BytesPerPixel};
  const bool words = header.BitDepth == 16;
  switch (header.ColorType) {
    case 0:
      choice = words ? TChoice{&TZoWriterPNG::GreyWord, 2} : TChoice{&TZoWriterPNG::GreyByte, 1};
      break;
    case 2:
      choice = words ? TChoice{&TZoWriterPNG::RGBWords, 6} : TChoice{&TZoWriterPNG::RGBBytes, 3};
      break;
    case 4:
      choice = words ? TChoice{&TZoWriterPNG::GreyAlphaWords, 4}
                     : TChoice{&TZoWriterPNG::GreyAlphaBytes, 2};
      break;
    case 6:
      choice = words ? TChoice{&TZoWriterPNG::RGBAWords, 8} : TChoice{&TZoWriterPNG::RGBABytes, 4};
      break;
    default:
      break;
  }
  ColorConversion = choice.Conversion;
  BytesPerPixel = choice.BytesPerPixel;
}

// Samples in PNG order, the first in the lowest bits; a 16-bit sample keeps
// its low byte first until FillScanline swaps the pair.
namespace {
inline TSampleValue Hi(std::uint16_t v) { return v >> 8; }
}  // namespace

TSampleValue TZoWriterPNG::GreyByte(const TZoColor& c) const { return Hi(GreyLevel(c)); }

TSampleValue TZoWriterPNG::GreyWord(const TZoColor& c) const { return GreyLevel(c); }

TSampleValue TZoWriterPNG::RGBBytes(const TZoColor& c) const {
  return Hi(c.red) | Hi(c.green) << 8 | Hi(c.blue) << 16;
}

TSampleValue TZoWriterPNG::RGBWords(const TZoColor& c) const {
  return TSampleValue{c.red} | TSampleValue{c.green} << 16 | TSampleValue{c.blue} << 32;
}

TSampleValue TZoWriterPNG::GreyAlphaBytes(const TZoColor& c) const {
  return Hi(GreyLevel(c)) | Hi(c.alpha) << 8;
}

TSampleValue TZoWriterPNG::GreyAlphaWords(const TZoColor& c) const {
  return TSampleValue{GreyLevel(c)} | TSampleValue{c.alpha} << 16;
}

TSampleValue TZoWriterPNG::RGBABytes(const TZoColor& c) const {
  return RGBBytes(c) | Hi(c.alpha) << 24;
}

TSampleValue TZoWriterPNG::RGBAWords(const TZoColor& c) const {
  return RGBWords(c) | TSampleValue{c.alpha} << 48;
}

}  // namespace zoimage
