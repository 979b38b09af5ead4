// The edges of a read: the end of the zlib stream, keys that name no colour,
// pixels stored before a failure, and a subclass's own unfiltering.
#include <string>
#include <vector>

#include "tests/png/reader_support.h"

namespace reader_test {
namespace {

using ReaderEdges = ReaderTest;

// The scanlines of an 8-bit grey image of width x height, unfiltered, the
// pixel bytes counting up; Adam7's passes one after the other when interlaced.
Bytes GreyScanlines(std::uint32_t width, std::uint32_t height, bool interlaced = false) {
  Bytes raw;
  for (int p = interlaced ? 1 : 0; p <= (interlaced ? 7 : 0); ++p) {
    const TPlacement& a = Adam7[p];
    if (std::uint32_t(a.StartColumn) >= width) continue;
    for (std::uint32_t y = a.StartRow; y < height; y += a.RowStep) {
      raw.push_back(0);
      for (std::uint32_t x = a.StartColumn; x < width; x += a.ColumnStep) {
        raw.push_back(static_cast<std::uint8_t>(x + 3 * y));
      }
    }
  }
  return raw;
}

Bytes GreyFile(std::uint32_t width, std::uint32_t height, const Bytes& zlib,
               std::uint8_t interlace = 0) {
  TPngBuilder b;
  b.Header(width, height, 8, 0, interlace);
  return b.Chunk("IDAT", zlib).End();
}

// The same file fails the same way whatever its shape: rows are inflated
// many at a time, the widest (over 256 KiB) one by one.
TEST_F(ReaderEdges, TheEndOfTheZlibStreamDecidesAlikeForEveryShape) {
  const struct {
    std::uint32_t Width, Height;
    std::uint8_t Interlace;
  } shapes[] = {{2, 1, 0},    {5000, 3, 0}, {4096, 2, 0}, {100, 100, 0}, {64, 64, 0},
                {1, 3000, 0}, {33, 17, 1},  {5000, 3, 1}, {270000, 2, 0}};
  const struct {
    const char* Name;
    TFailure Expected;
    Bytes (*Damage)(Bytes zlib);
  } damages[] = {
      {"intact", NoFailure, [](Bytes z) { return z; }},
      {"checksum flipped", ZlibFailure("data error"),
       [](Bytes z) {
         z.back() ^= 0x01;
         return z;
       }},
      {"checksum cut in half", ZlibFailure("buffer error"),
       [](Bytes z) {
         z.erase(z.end() - 2, z.end());
         return z;
       }},
      {"checksum missing", ZlibFailure("buffer error"),
       [](Bytes z) {
         z.erase(z.end() - 4, z.end());
         return z;
       }},
      {"bytes after the stream", NoFailure,
       [](Bytes z) {
         z.insert(z.end(), {0xDE, 0xAD, 0xBE, 0xEF});
         return z;
       }},
  };
  for (const auto& shape : shapes) {
    const Bytes zlib = Deflate(GreyScanlines(shape.Width, shape.Height, shape.Interlace != 0));
    for (const auto& damage : damages) {
      const Bytes file = GreyFile(shape.Width, shape.Height, damage.Damage(zlib), shape.Interlace);
      for (bool palette : {true, false}) {
        EXPECT_EQ(ReadFailure(file, palette), damage.Expected)
            << damage.Name << ", " << shape.Width << " x " << shape.Height
            << (shape.Interlace ? " interlaced" : "") << (palette ? ", palette" : ", colours");
      }
    }
  }
}

// Inflated bytes beyond the last row are read past, not taken as damage.
TEST_F(ReaderEdges, InflatedBytesAfterTheLastRowAreIgnored) {
  for (const std::uint32_t width : {3u, 5000u}) {
    Bytes raw = GreyScanlines(width, 2);
    const std::size_t rows = raw.size();
    raw.resize(rows + 70000, 0x55);
    TZoMemoryImage image(0, 0);
    ASSERT_EQ(ReadFailure(GreyFile(width, 2, Deflate(raw)), image), NoFailure) << width;
    EXPECT_EQ(image.GetPixel(static_cast<std::int32_t>(width) - 1, 1),
              static_cast<std::int32_t>(width - 1 + 3) % 256);
  }
}

TEST_F(ReaderEdges, KeysBeyondTheBitDepthMatchNoPixel) {
  auto key16 = [](std::initializer_list<std::uint16_t> samples) {
    Bytes d;
    for (std::uint16_t s : samples) {
      d.push_back(static_cast<std::uint8_t>(s >> 8));
      d.push_back(static_cast<std::uint8_t>(s));
    }
    return d;
  };
  const struct {
    const char* Name;
    std::uint8_t Depth, ColorType;
    std::vector<Bytes> Keys;  // tRNS chunks in file order
    Bytes Row;                // one scanline of two pixels, filter byte first
    std::uint16_t Alphas[2];
  } cases[] = {
      {"truecolour (256, 0, 0) against (0, 1, 0)",
       8,
       2,
       {key16({256, 0, 0})},
       {0, 0, 1, 0, 0, 0, 0},
       {0xFFFF, 0xFFFF}},
      {"truecolour (0, 0, 0) in range",
       8,
       2,
       {key16({0, 0, 0})},
       {0, 0, 1, 0, 0, 0, 0},
       {0xFFFF, 0}},
      {"truecolour (0, 0, 256)",
       8,
       2,
       {key16({0, 0, 256})},
       {0, 0, 0, 0, 0, 0, 1},
       {0xFFFF, 0xFFFF}},
      {"grey 8-bit 256 against 0", 8, 0, {key16({256})}, {0, 0, 1}, {0xFFFF, 0xFFFF}},
      {"grey 8-bit 255", 8, 0, {key16({255})}, {0, 0, 255}, {0xFFFF, 0}},
      {"grey 2-bit 4 against 0", 2, 0, {key16({4})}, {0, 0x03}, {0xFFFF, 0xFFFF}},
      {"grey 2-bit 3", 2, 0, {key16({3})}, {0, 0xC0}, {0, 0xFFFF}},
      {"a later key beyond the range replaces a good one",
       8,
       0,
       {key16({0}), key16({300})},
       {0, 0, 1},
       {0xFFFF, 0xFFFF}},
  };
  for (const auto& c : cases) {
    TPngBuilder b;
    b.Header(2, 1, c.Depth, c.ColorType);
    for (const Bytes& key : c.Keys) b.Chunk("tRNS", key);
    const Bytes file = b.Scanlines(c.Row).End();
    TZoMemoryImage image(0, 0);
    image.SetUsesPalette(false);
    ASSERT_EQ(ReadFailure(file, image), NoFailure) << c.Name;
    for (std::int32_t x = 0; x < 2; ++x) {
      EXPECT_EQ(image.GetColor(x, 0).alpha, c.Alphas[x]) << c.Name << ", pixel " << x;
    }
  }
}

// Row 1 is 1 1 5 1 against a palette of five entries: the two pixels before
// the bad index are stored, the others keep what SetSize gave them.
TEST_F(ReaderEdges, PixelsBeforeABadIndexStayStored) {
  const Bytes plte = {0, 0, 0, 20, 20, 20, 40, 40, 40, 60, 60, 60, 80, 80, 80};
  const struct {
    std::uint8_t Depth, Interlace;
    Bytes Scanlines;
  } cases[] = {
      {8, 0, {0, 2, 2, 2, 2, 0, 1, 1, 5, 1}},
      {4, 0, {0, 0x22, 0x22, 0, 0x11, 0x51}},
      {16, 0, {0, 0, 2, 0, 2, 0, 2, 0, 2, 0, 0, 1, 0, 1, 0, 5, 0, 1}},
      // Adam7 over 4 x 2: pass 1 (0,0), pass 4 (2,0), pass 6 (1,0) (3,0), pass 7 row 1.
      {8, 1, {0, 2, 0, 2, 0, 2, 2, 0, 1, 1, 5, 1}},
  };
  const TZoColor grey20{5140, 5140, 5140, 0xFFFF};
  for (const auto& c : cases) {
    TPngBuilder b;
    b.Header(4, 2, c.Depth, 3, c.Interlace).Palette(plte);
    const Bytes file = b.Scanlines(c.Scanlines).End();
    const std::string name = "depth " + std::to_string(c.Depth) + (c.Interlace ? ", Adam7" : "");

    TZoMemoryImage indexed(0, 0);
    EXPECT_EQ(ReadFailure(file, indexed), ImageFailure("Invalid palette index 5")) << name;
    const std::vector<std::int32_t> indices = {2, 2, 2, 2, 1, 1, 0, 0};
    EXPECT_EQ(ImageIndices(indexed), indices) << name;

    TZoMemoryImage colours(0, 0);
    colours.SetUsesPalette(false);
    EXPECT_EQ(ReadFailure(file, colours), ImageFailure("Invalid palette index 5")) << name;
    const std::vector<TZoColor> expected = ImageColors(colours);
    EXPECT_EQ(expected[4], grey20) << name;
    EXPECT_EQ(expected[5], grey20) << name;
    EXPECT_EQ(expected[6], TZoColor{}) << name;
    EXPECT_EQ(expected[7], TZoColor{}) << name;
  }
}

// A reader whose unfiltering leaves every byte as it came and counts them.
class TRawReader : public TZoReaderPNG {
 public:
  std::uint8_t UnfilterByte(std::uint8_t, std::int32_t index, std::uint8_t byte) override {
    ++Calls;
    Indices.push_back(index);
    return byte;
  }
  int Calls = 0;
  std::vector<std::int32_t> Indices;
};

class TPlainSubclass : public TZoReaderPNG {
 public:
  using TZoReaderPNG::UnfilterByteOverridden;
};

TEST_F(ReaderEdges, AnOverriddenUnfilterByteSeesEveryFilteredByte) {
  // Three rows of 3 bytes: Sub, None, Paeth.
  const Bytes raw = {1, 10, 20, 30, 0, 1, 2, 3, 4, 7, 8, 9};
  const Bytes file = TPngBuilder().Header(3, 3, 8, 0).Scanlines(raw).End();
  for (bool palette : {true, false}) {
    TRawReader reader;
    TZoMemoryImage image(0, 0);
    image.SetUsesPalette(palette);
    ASSERT_EQ(ReadFailure(file, image, &reader), NoFailure);
    EXPECT_EQ(reader.Calls, 6);
    EXPECT_EQ(reader.Indices, (std::vector<std::int32_t>{0, 1, 2, 0, 1, 2}));
    EXPECT_EQ(image.GetColor(1, 0).red, 20 * 257);
    EXPECT_EQ(image.GetColor(2, 2).red, 9 * 257);
  }
#if defined(__GNUC__) && !defined(__clang__)
  // A subclass that leaves UnfilterByte alone keeps the line-wide path.
  EXPECT_FALSE(TPlainSubclass().UnfilterByteOverridden());
#endif
}

// Image data of many megabytes have their room made, and the image its
// pages, ahead of the first use; nothing changes in what is read or refused.
TEST_F(ReaderEdges, LargeImageDataReadAsSmallOnes) {
  constexpr std::uint32_t Side = 3000;
  Bytes raw;
  std::uint32_t noise = 1;
  for (std::uint32_t y = 0; y < Side; ++y) {
    raw.push_back(0);
    for (std::uint32_t x = 0; x < Side; ++x) {
      noise = noise * 1664525u + 1013904223u;
      raw.push_back(static_cast<std::uint8_t>(noise >> 24));
    }
  }
  const Bytes zlib = Deflate(raw, 1);
  const std::size_t split = zlib.size() - 1000;
  const Bytes whole = TPngBuilder()
                          .Header(Side, Side, 8, 0)
                          .Chunk("IDAT", Bytes(zlib.begin(), zlib.begin() + split))
                          .Chunk("IDAT", Bytes(zlib.begin() + split, zlib.end()))
                          .End();
  TZoMemoryImage image(0, 0);
  ASSERT_EQ(ReadFailure(whole, image), NoFailure);
  for (std::uint32_t y = 0; y < Side; y += 999) {
    for (std::uint32_t x = 0; x < Side; x += 7) {
      ASSERT_EQ(image.GetColor(x, y).red, raw[y * (Side + 1) + 1 + x] * 257) << x << ", " << y;
    }
  }
  // Cut inside the large chunk: refused as before, by the chunk's length.
  const Bytes cut(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(split / 2));
  EXPECT_EQ(ReadFailure(cut), PNGFailure("Chunk length exceeds stream length"));
}

// A store of a subclass's own sees every pixel: the row path stands in for
// the reader's own stores only.
TEST_F(ReaderEdges, AStoreOfASubclassSeesEveryPixel) {
  const struct {
    const char* Name;
    std::uint8_t Depth, ColorType;
    Bytes Palette;
    Bytes Row;  // one scanline of three pixels
  } cases[] = {
      {"indexed", 8, 3, {1, 2, 3, 4, 5, 6}, {0, 1, 0, 1}},
      {"grey", 8, 0, {}, {0, 7, 8, 9}},
      {"truecolour", 8, 2, {}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
  };
  for (const auto& c : cases) {
    TPngBuilder b;
    b.Header(3, 2, c.Depth, c.ColorType);
    if (!c.Palette.empty()) b.Palette(c.Palette);
    Bytes raw = c.Row;
    raw.insert(raw.end(), c.Row.begin(), c.Row.end());
    const Bytes file = b.Scanlines(raw).End();
    for (bool palette : {true, false}) {
      TCountingReader reader;
      TZoMemoryImage image(0, 0);
      image.SetUsesPalette(palette);
      ASSERT_EQ(ReadFailure(file, image, &reader), NoFailure) << c.Name;
      EXPECT_EQ(reader.Calls, 6) << c.Name << (palette ? ", palette" : ", colours");
      TZoMemoryImage plain(0, 0);
      plain.SetUsesPalette(palette);
      ASSERT_EQ(ReadFailure(file, plain), NoFailure);
      EXPECT_EQ(ImageColors(image), ImageColors(plain)) << c.Name;
    }
  }
}

TEST_F(ReaderEdges, ACallerCanLowerTheLimits) {
  // 6 x 5 grey pixels with a 40-byte tEXt chunk before the image data.
  const Bytes file = TPngBuilder()
                         .Header(6, 5, 8, 0)
                         .Chunk("tEXt", Bytes(40, 'x'))
                         .Scanlines(GreyScanlines(6, 5))
                         .End();
  // A limit the caller lowered speaks for itself, apart from the format's texts.
  auto overPixels = [](const char* limit) {
    return LimitFailure(std::string("Image of 30 pixels is over the caller's limit of ") + limit +
                        " pixels");
  };
  const struct {
    std::int64_t MaxPixels;
    std::uint32_t MaxChunkBytes;
    TFailure Expected;
  } cases[] = {
      {MaxPaletteModePixels, MaxChunkLength, NoFailure},  // the defaults
      {std::int64_t{1} << 40, MaxChunkLength, NoFailure},
      {30, 40, NoFailure},
      {29, 40, overPixels("29")},
      {0, 40, overPixels("0")},
      {-1, 40, overPixels("-1")},
      {30, 39, LimitFailure("Chunk of 40 bytes is over the caller's limit of 39 bytes")},
      // The header's 13 bytes are the format's, whatever the limit.
      {30, 13, LimitFailure("Chunk of 40 bytes is over the caller's limit of 13 bytes")},
      {30, 12, LimitFailure("Chunk of 40 bytes is over the caller's limit of 12 bytes")},
      {30, 0, LimitFailure("Chunk of 40 bytes is over the caller's limit of 0 bytes")},
  };
  const TZoReaderPNG defaults;
  EXPECT_EQ(defaults.MaxPixels, MaxPaletteModePixels);
  EXPECT_EQ(defaults.MaxChunkBytes, 0x7FFFFFFFu);
  for (const auto& c : cases) {
    for (bool palette : {true, false}) {
      TZoReaderPNG reader;
      reader.MaxPixels = c.MaxPixels;
      reader.MaxChunkBytes = c.MaxChunkBytes;
      TZoMemoryImage image(0, 0);
      image.SetUsesPalette(palette);
      EXPECT_EQ(ReadFailure(file, image, &reader), c.Expected)
          << c.MaxPixels << " pixels, " << c.MaxChunkBytes << " bytes";
      if (c.MaxPixels < 30) {
        EXPECT_EQ(image.Width(), 0);
      }
    }
  }
}

}  // namespace
}  // namespace reader_test
