// What the writer tests share beside the test kit: the writer's steps in
// reach, writing to memory, and the scanlines an image must give.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "image/Zoimage.h"
#include "kit/Libpng.h"
#include "kit/Modules.h"
#include "kit/PngFiles.h"
#include "kit/Shared.h"
#include "kit/Zlib.h"
#include "png/ZoWritePNG.h"
#include "runtime/Streams.h"

using namespace zoimage;

namespace writer_test {

using namespace testkit;

using WriterTest = TModulesTest;

// The writer with its decision results and steps in reach of the tests.
class TProbeWriter : public TZoWriterPNG {
 public:
  // Sets the stream and image of a write for steps called one at a time.
  void Attach(TStream* stream, TZoCustomImage* image) {
    FStream = stream;
    FImage = image;
  }
  using TZoWriterPNG::BytesPerPixel;
  using TZoWriterPNG::Chunk;
  using TZoWriterPNG::ClassifyAlpha;
  using TZoWriterPNG::CurrentLine;
  using TZoWriterPNG::EmitChunk;
  using TZoWriterPNG::FilterByte;
  using TZoWriterPNG::Header;
  using TZoWriterPNG::MaxIDATLength;
  using TZoWriterPNG::PreviousLine;
  using TZoWriterPNG::SetChunkSize;
  using TZoWriterPNG::TransparentColor;
  using TZoWriterPNG::UseTransparencyChunk;
  using TZoWriterPNG::WriterPalette;
};

inline Bytes StreamBytes(TMemoryStream& stream) {
  return Bytes(stream.Memory(), stream.Memory() + stream.Size());
}

inline Bytes WritePNG(TZoCustomImage& image, TZoWriterPNG& writer) {
  TMemoryStream stream;
  image.SaveToStream(&stream, &writer);
  return StreamBytes(stream);
}

// The samples of one colour in a scanline, by colour type; 16-bit ones big-endian.
inline Bytes ExpectedSamples(const TZoColor& c, int colorType, bool words) {
  Bytes out;
  auto put = [&](std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    if (words) out.push_back(static_cast<std::uint8_t>(v));
  };
  const std::uint16_t grey = GreyLevel(c);
  switch (colorType) {
    case 0:
      put(grey);
      break;
    case 2:
      put(c.red);
      put(c.green);
      put(c.blue);
      break;
    case 4:
      put(grey);
      put(c.alpha);
      break;
    case 6:
      put(c.red);
      put(c.green);
      put(c.blue);
      put(c.alpha);
      break;
  }
  return out;
}

// Filter type 0 and the samples of every pixel, row by row.
inline Bytes ExpectedScanlines(const TZoCustomImage& image, int colorType, bool words) {
  Bytes out;
  for (std::int32_t y = 0; y < image.Height(); ++y) {
    out.push_back(0);
    for (std::int32_t x = 0; x < image.Width(); ++x) {
      if (colorType == 3) {
        out.push_back(static_cast<std::uint8_t>(image.GetPixel(x, y)));
      } else {
        const Bytes s = ExpectedSamples(image.GetColor(x, y), colorType, words);
        out.insert(out.end(), s.begin(), s.end());
      }
    }
  }
  return out;
}

// A palette image of the given size with the 256-entry grey palette.
inline std::unique_ptr<TZoMemoryImage> GreyPaletteImage(std::int32_t width, std::int32_t height) {
  auto image = std::make_unique<TZoMemoryImage>(width, height);
  image->Palette()->CopyFrom(*MakeGreyPalette());
  return image;
}

// A colour-mode image holding colours row by row.
inline std::unique_ptr<TZoMemoryImage> ColorImage(std::int32_t width, std::int32_t height,
                                                  const std::vector<TZoColor>& colors) {
  auto image = std::make_unique<TZoMemoryImage>(width, height);
  image->SetUsesPalette(false);
  for (std::int32_t y = 0; y < height; ++y) {
    for (std::int32_t x = 0; x < width; ++x) image->SetColor(x, y, colors[y * width + x]);
  }
  return image;
}

}  // namespace writer_test
