// The header decision: colour type, bit depth, palette, transparency and
// how a colour becomes sample bytes.
#include "png/ZoWritePNG.h"

void TZoWriterPNG::DecideHeader(TPNGHeader& header) {
  TZoCustomImage& image = *Image();
  header = TPNGHeader{};
  header.Width = SwapBytes32(static_cast<std::uint32_t>(image.Width()));
  header.Height = SwapBytes32(static_cast<std::uint32_t>(image.Height()));

  FoundTransparentColor = false;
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
    // Only translucent colours: a tRNS key would name no colour of the image
    // and drop the translucency, so such an image keeps an alpha channel.
    if (alphaClass == 2 && !FoundTransparentColor) alphaClass = 3;
    header.ColorType = alphaClass == 3 ? 4 : 0;
    UseTransparencyChunk = alphaClass == 2;
    if (!WriteGreyScale) header.ColorType += 2;
    header.BitDepth = WriteWordSamples ? 16 : 8;
    ChooseColorConversion();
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
  FoundTransparentColor = transparent;
  return 1 + (transparent ? 1 : 0) + (translucent ? 1 : 0);
}

void TZoWriterPNG::ChooseColorConversion() {
  struct TChoice {
    TColorConversion Conversion;
    std::uint8_t BytesPerPixel;
  };
  TChoice choice{nullptr, BytesPerPixel};
  const bool words = WriteWordSamples;
  switch (Header.ColorType) {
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
