// Decoding of the image data: filters, interlacing, sample layouts and
// conversions, checked against libpng and against files built by hand.
#include <random>
#include <string>
#include <vector>

#include "png/ZoFilters.h"
#include "tests/png/reader_support.h"

using namespace zoimage;

namespace reader_test {
namespace {

using ReaderDecode = ReaderTest;

// Samples per pixel by PNG colour type. The default covers grey (0) and also indexed (3), where a
// pixel is one index.
int Channels(int colorType) {
  switch (colorType) {
    case 2:
      return 3;
    case 4:
      return 2;
    case 6:
      return 4;
    default:
      return 1;
  }
}

// Packs samples (one per channel and pixel) into a row as the file holds it.
Bytes PackRow(const std::vector<std::uint16_t>& samples, int depth) {
  Bytes row;
  // PNG stores 16-bit samples high byte first.
  if (depth == 16) {
    for (std::uint16_t s : samples) row.insert(row.end(), {std::uint8_t(s >> 8), std::uint8_t(s)});
  } else if (depth == 8) {
    for (std::uint16_t s : samples) row.push_back(static_cast<std::uint8_t>(s));
  } else {
    // Starting at 8 makes the first sample open a new byte, so an empty row stays empty.
    int used = 8;  // bits taken of the last byte
    for (std::uint16_t s : samples) {
      if (used == 8) {
        // A new byte starts at zero because samples are OR-ed in; the bits left over after the
        // last sample stay zero.
        row.push_back(0);
        used = 0;
      }
      // Counted before the shift, so the first sample lands in the highest bits. At depth 2 the
      // samples 0, 1, 2, 3 are shifted by 6, 4, 2 and 0 and give 0x1B. Depths 1, 2 and 4 divide 8,
      // so used reaches exactly 8. A sample wider than the depth would spill into its neighbours.
      used += depth;
      row.back() |= static_cast<std::uint8_t>(s << (8 - used));
    }
  }
  return row;
}

// ---- libpng-made files of every colour type, depth, interlacing and filter ----

struct TCorpusCase {
  int ColorType;
  int BitDepth;
  bool Interlaced;
  int Filter;  // PNG_FILTER_NONE ... PNG_FILTER_PAETH
  // Asks for a tRNS chunk: alpha values for the palette with type 3, a transparent key with types
  // 0 and 2.
  bool Transparency;
};

// Crosses every format with both layouts, five filters and, where possible, transparency. Of the
// 15 formats 11 can carry a tRNS chunk, which gives (11 * 2 + 4) * 2 * 5 = 260 cases.
std::vector<TCorpusCase> CorpusCases() {
  const struct {
    int ColorType, BitDepth;
  } formats[] = {{0, 1}, {0, 2}, {0, 4}, {0, 8}, {0, 16}, {2, 8}, {2, 16}, {3, 1},
                 {3, 2}, {3, 4}, {3, 8}, {4, 8}, {4, 16}, {6, 8}, {6, 16}};
  const int filters[] = {PNG_FILTER_NONE, PNG_FILTER_SUB, PNG_FILTER_UP, PNG_FILTER_AVG,
                         PNG_FILTER_PAETH};
  std::vector<TCorpusCase> cases;
  for (const auto& f : formats) {
    // Types 4 and 6 have an alpha channel of their own, and PNG forbids tRNS with them.
    const bool keyable = f.ColorType == 0 || f.ColorType == 2 || f.ColorType == 3;
    for (bool interlaced : {false, true}) {
      for (int filter : filters) {
        for (bool transparency : {false, true}) {
          if (transparency && !keyable) continue;
          cases.push_back({f.ColorType, f.BitDepth, interlaced, filter, transparency});
        }
      }
    }
  }
  return cases;
}

// Test names must be unique and made of letters, digits or underscores, so all five fields go in,
// as in Type0Depth1PlainNoneKeyed.
std::string CaseName(const testing::TestParamInfo<TCorpusCase>& info) {
  const TCorpusCase& c = info.param;
  const char* filters[] = {"None", "Sub", "Up", "Average", "Paeth"};
  // libpng's filter constants are successive single bits, so the number of shifts from
  // PNG_FILTER_NONE is the index into the names. Filter must be exactly one of the five; with a
  // combination of them the loop would run past the array.
  int filter = 0;
  while ((PNG_FILTER_NONE << filter) != c.Filter) ++filter;
  return "Type" + std::to_string(c.ColorType) + "Depth" + std::to_string(c.BitDepth) +
         (c.Interlaced ? "Adam7" : "Plain") + filters[filter] + (c.Transparency ? "Keyed" : "");
}

// A small image whose pixels repeat a few values, so that colours recur.
TLibpngImage MakeCorpusImage(const TCorpusCase& c, std::uint32_t seed) {
  // mt19937 gives the same sequence on every platform, so a seed stands for one fixed image.
  std::mt19937 random(seed);
  TLibpngImage image;
  // Thirteen columns do not fill whole bytes at depths 1, 2 and 4, so rows end in unused bits.
  // Both sizes are above 4, which leaves none of the seven Adam7 passes empty.
  image.Width = 13;
  image.Height = 11;
  image.BitDepth = c.BitDepth;
  image.ColorType = c.ColorType;
  image.Interlaced = c.Interlaced;
  image.Filters = c.Filter;
  const int channels = Channels(c.ColorType);
  std::uint32_t limit = 1u << c.BitDepth;
  if (c.ColorType == 3) {
    // At most 20 entries: 2, 4 and 16 for depths 1, 2 and 4, and 20 for depth 8.
    const std::uint32_t entries = std::min<std::uint32_t>(limit, 20);
    for (std::uint32_t i = 0; i < entries; ++i) {
      image.Palette.push_back(
          png_color{std::uint8_t(random()), std::uint8_t(random()), std::uint8_t(random())});
    }
    // A repeated colour, so that a reader which merges equal entries would give other indices than
    // libpng.
    if (entries > 3) image.Palette[3] = image.Palette[1];
    if (c.Transparency) {
      // Alpha for the first half of the entries only; the others have to come out opaque.
      for (std::uint32_t i = 0; i < entries / 2; ++i) image.PaletteAlpha.push_back(random());
    }
    // From here on samples are palette indices and must stay below the number of entries, or the
    // file would be invalid.
    limit = entries;
  }
  // All 143 pixels are drawn from these five, so an image built from them needs at most five
  // palette entries.
  std::vector<std::vector<std::uint16_t>> pool(5);
  for (auto& pixel : pool) {
    for (int k = 0; k < channels; ++k)
      pixel.push_back(static_cast<std::uint16_t>(random() % limit));
  }
  if (c.Transparency && c.ColorType != 3) {
    // The key is the first value of the pool, so every pixel drawn from that value matches it in
    // all channels.
    image.HasKey = true;
    image.Key.gray = pool[0][0];
    if (c.ColorType == 2) {
      image.Key.red = pool[0][0];
      image.Key.green = pool[0][1];
      image.Key.blue = pool[0][2];
    }
  }
  for (std::uint32_t y = 0; y < image.Height; ++y) {
    std::vector<std::uint16_t> samples;
    for (std::uint32_t x = 0; x < image.Width; ++x) {
      const auto& pixel = pool[random() % pool.size()];
      samples.insert(samples.end(), pixel.begin(), pixel.end());
    }
    image.Rows.push_back(PackRow(samples, c.BitDepth));
  }
  return image;
}

class ReaderCorpus : public ReaderTest, public testing::WithParamInterface<TCorpusCase> {};

// The same file goes through libpng and twice through the reader, once into an image of colours
// and once into one with a palette.
TEST_P(ReaderCorpus, DecodesAsLibpngDoes) {
  const TCorpusCase& c = GetParam();
  Bytes file;
  // The seed depends on type and depth alone, for example 1234 + 300 + 8 = 1542 for type 3 at
  // depth 8. Cases that differ just in filter or interlacing therefore hold the same pixels, and a
  // failure in one of them points to that step.
  ASSERT_TRUE(EncodeWithLibpng(MakeCorpusImage(c, 1234 + c.ColorType * 100 + c.BitDepth), &file));
  TLibpngDecoded expected;
  ASSERT_TRUE(DecodeExpanded(file, &expected));

  TZoMemoryImage colours(0, 0);
  colours.SetUsesPalette(false);
  ASSERT_EQ(ReadFailure(file, colours), NoFailure);
  ASSERT_FALSE(colours.UsesPalette());
  EXPECT_EQ(ImageColors(colours), expected.Colors);

  TZoMemoryImage indexed(0, 0);
  ASSERT_EQ(ReadFailure(file, indexed), NoFailure);
  // Indexed files must keep the indices and the palette of the file, repeated entries included.
  if (c.ColorType == 3) {
    EXPECT_EQ(ImageIndices(indexed), expected.Indices);
    EXPECT_EQ(PaletteColors(*indexed.Palette()), expected.Palette);
  } else {
    // For other types the palette grows as new colours are met, so the numbering follows the order
    // of decoding. With Adam7 the second pixel decoded is column 8 of row 0, not column 1, and the
    // expected numbers have to be given out in that order too.
    const TNumbered numbered =
        NumberInDecodingOrder(expected.Colors, expected.Width, expected.Height, c.Interlaced);
    EXPECT_EQ(ImageIndices(indexed), numbered.Indices);
    EXPECT_EQ(PaletteColors(*indexed.Palette()), numbered.Palette);
  }
}

INSTANTIATE_TEST_SUITE_P(EveryFormat, ReaderCorpus, testing::ValuesIn(CorpusCases()), CaseName);

// ---- hand-made files ----

constexpr TZoColor Grey16(std::uint16_t g, std::uint16_t a = 0xFFFF) { return {g, g, g, a}; }

TEST_F(ReaderDecode, SampleLayoutsAndConversionsFollowTheTable) {
  const TZoColor black = Grey16(0), white = Grey16(0xFFFF);
  Bytes plte;
  // Red holds the low byte of the index and green the high byte, so entries above 255 stay
  // distinct: entry 300 is (44, 1, 9).
  for (int i = 0; i < 301; ++i) plte.insert(plte.end(), {std::uint8_t(i), std::uint8_t(i >> 8), 9});
  auto entry = [](int i) {
    return TZoColor{std::uint16_t((i & 0xFF) * 257), std::uint16_t((i >> 8) * 257), 9 * 257,
                    0xFFFF};
  };
  // Each case is one row high. Samples below 8 bits start at the high end of the byte and are
  // stretched to the full range: 0x1B at depth 2 is 0, 1, 2, 3, each times 0x5555. For the 10
  // pixels of grey 1, 0xA5 gives eight and the top two bits of 0x40 the rest, while its six low
  // bits are ignored. In the interlaced cases each pass brings its own filter byte.
  const struct {
    const char* Name;
    std::uint8_t ColorType, BitDepth, Interlace;
    std::uint32_t Width;
    Bytes Scanlines;  // filter bytes included
    std::vector<TZoColor> Colors;
    // Left empty for types without an index in the file; the comparison is then skipped.
    std::vector<std::int32_t> Indices = {};  // indexed files
  } cases[] = {
      {"grey 1, 10 pixels",
       0,
       1,
       0,
       10,
       {0, 0xA5, 0x40},
       {white, black, white, black, black, white, black, white, black, white}},
      {"grey 2", 0, 2, 0, 4, {0, 0x1B}, {Grey16(0), Grey16(0x5555), Grey16(0xAAAA), white}},
      {"grey 4", 0, 4, 0, 2, {0, 0x3C}, {Grey16(0x3333), Grey16(0xCCCC)}},
      {"grey 8", 0, 8, 0, 2, {0, 0x00, 0x80}, {black, Grey16(0x8080)}},
      {"grey 16", 0, 16, 0, 1, {0, 0x12, 0x34}, {Grey16(0x1234)}},
      {"grey alpha 8", 4, 8, 0, 1, {0, 0x12, 0x34}, {Grey16(0x1212, 0x3434)}},
      {"grey alpha 16", 4, 16, 0, 1, {0, 0x12, 0x34, 0x56, 0x78}, {Grey16(0x1234, 0x5678)}},
      {"rgb 8", 2, 8, 0, 1, {0, 1, 2, 3}, {{257, 514, 771, 0xFFFF}}},
      {"rgb 16", 2, 16, 0, 1, {0, 1, 2, 3, 4, 5, 6}, {{0x0102, 0x0304, 0x0506, 0xFFFF}}},
      {"rgba 8", 6, 8, 0, 1, {0, 1, 2, 3, 4}, {{257, 514, 771, 1028}}},
      {"rgba 16", 6, 16, 0, 1, {0, 1, 2, 3, 4, 5, 6, 7, 8}, {{0x0102, 0x0304, 0x0506, 0x0708}}},
      {"indexed 4, 3 pixels",
       3,
       4,
       0,
       3,
       {0, 0x12, 0x30},
       {entry(1), entry(2), entry(3)},
       {1, 2, 3}},
      {"indexed 16", 3, 16, 0, 2, {0, 0x01, 0x2C, 0x00, 0x07}, {entry(300), entry(7)}, {300, 7}},
      // Adam7 over 2 x 1: pixel 0 in pass 1, pixel 1 in pass 6.
      {"indexed 16 interlaced",
       3,
       16,
       1,
       2,
       {0, 0x01, 0x2C, 0, 0x00, 0x07},
       {entry(300), entry(7)},
       {300, 7}},
      {"indexed 2 interlaced", 3, 2, 1, 2, {0, 0xC0, 0, 0x40}, {entry(3), entry(1)}, {3, 1}},
  };
  for (const auto& c : cases) {
    const Bytes file = TPngBuilder()
                           .Header(c.Width, 1, c.BitDepth, c.ColorType, c.Interlace)
                           .Palette(c.ColorType == 3 ? plte : Bytes{})
                           .Scanlines(c.Scanlines)
                           .End();
    // The expected colours are the same for both kinds of image, because storing through a palette
    // must not lose precision, not even for 16-bit samples.
    for (bool palette : {false, true}) {
      TZoMemoryImage image(0, 0);
      image.SetUsesPalette(palette);
      ASSERT_EQ(ReadFailure(file, image), NoFailure) << c.Name;
      EXPECT_EQ(ImageColors(image), c.Colors) << c.Name << (palette ? " into palette" : "");
      if (palette && !c.Indices.empty()) {
        EXPECT_EQ(ImageIndices(image), c.Indices) << c.Name;
      }
    }
  }
}

// A pass without columns or rows adds nothing to the data, not even filter bytes. In the 3 x 8
// image pass 2 has one row but no column; a reader that expected a filter byte there would be one
// byte off for all later passes.
TEST_F(ReaderDecode, InterlacedDataHoldNothingForEmptyPasses) {
  const struct {
    std::uint32_t Width, Height;
    // Entry 0 is unused, so that passes are numbered from 1 to 7 as in the Adam7 table.
    int Columns[8], Rows[8];  // per pass, as the standard's geometry gives them
  } cases[] = {
      {1, 1, {0, 1, 0, 1, 0, 1, 0, 1}, {0, 1, 1, 0, 1, 0, 1, 0}},
      {3, 8, {0, 1, 0, 1, 1, 2, 1, 3}, {0, 1, 1, 1, 2, 2, 4, 4}},
      {9, 2, {0, 2, 1, 3, 2, 5, 4, 9}, {0, 1, 1, 0, 1, 0, 1, 1}},
  };
  for (const auto& c : cases) {
    Bytes raw;
    std::vector<TZoColor> expected(c.Width * c.Height);
    std::uint8_t value = 0;
    for (int p = 1; p <= 7; ++p) {
      if (c.Columns[p] == 0 || c.Rows[p] == 0) continue;
      for (int r = 0; r < c.Rows[p]; ++r) {
        raw.push_back(0);
        for (int x = 0; x < c.Columns[p]; ++x) {
          // Every pixel gets its own value, which shows any misplaced one. The largest image has
          // 24 pixels, so the byte does not overflow.
          raw.push_back(++value);
          // From the position within the pass to the one in the image: start plus step times
          // count. Pass 6 of the 9 x 2 image fills columns 1, 3, 5 and 7.
          const std::uint32_t column = Adam7[p].StartColumn + x * Adam7[p].ColumnStep;
          const std::uint32_t row = Adam7[p].StartRow + r * Adam7[p].RowStep;
          expected[row * c.Width + column] = Grey16(static_cast<std::uint16_t>(value * 257));
        }
      }
    }
    // The passes together must give as many samples as the image has pixels, or the table above is
    // wrong.
    ASSERT_EQ(value, c.Width * c.Height);
    const Bytes file = TPngBuilder().Header(c.Width, c.Height, 8, 0, 1).Scanlines(raw).End();
    TLibpngDecoded libpng;
    ASSERT_TRUE(DecodeExpanded(file, &libpng));
    // Confirms the hand-made data and the expected pixels with libpng first, so a later mismatch
    // lies with the reader.
    ASSERT_EQ(libpng.Colors, expected);
    TZoMemoryImage image(0, 0);
    image.SetUsesPalette(false);
    ASSERT_EQ(ReadFailure(file, image), NoFailure) << c.Width << " x " << c.Height;
    EXPECT_EQ(ImageColors(image), expected) << c.Width << " x " << c.Height;
  }
}

// Two kinds of shortage are kept apart. A zlib stream that ends properly but holds too few bytes
// is a PNG failure; one that runs out of input midway, or has none at all, is zlib's buffer error.
TEST_F(ReaderDecode, BrokenImageDataFails) {
  const Bytes twoRows = {0, 1, 2, 0, 3, 4};
  Bytes badHeader = Deflate(twoRows);
  // The low four bits of the first zlib byte name the method and must be 8, so a zero byte is
  // refused as a data error.
  badHeader[0] = 0x00;
  Bytes badBlock = Deflate(twoRows);
  badBlock[2] = 0x07;  // final block of the reserved type 3
  const Bytes full = Deflate(twoRows);
  const Bytes cut(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(full.size() / 2));
  // Builds a 2 x 2 grey file with one IDAT per element. The pieces form a single zlib stream, so a
  // cut after three bytes with an empty chunk in between still has to decode.
  auto file = [](const std::vector<Bytes>& idats) {
    TPngBuilder b;
    b.Header(2, 2, 8, 0);
    for (const Bytes& d : idats) b.Chunk("IDAT", d);
    return Bytes(b.End());
  };
  const struct {
    const char* Name;
    Bytes File;
    TFailure Expected;
  } cases[] = {
      {"filter type 5", file({Deflate({0, 1, 2, 5, 3, 4})}), PNGFailure("Invalid filter type 5")},
      {"filter type 255", file({Deflate({255, 1, 2, 0, 3, 4})}),
       PNGFailure("Invalid filter type 255")},
      {"zlib stream one row short", file({Deflate({0, 1, 2})}),
       PNGFailure("Image data ends before the last row")},
      {"zlib stream one byte short", file({Deflate({0, 1, 2, 0, 3})}),
       PNGFailure("Image data ends before the last row")},
      {"IDAT data cut", file({cut}), ZlibFailure("buffer error")},
      {"no IDAT", file({}), ZlibFailure("buffer error")},
      {"empty IDAT", file({{}}), ZlibFailure("buffer error")},
      {"bad zlib header", file({badHeader}), ZlibFailure("data error")},
      {"reserved block type", file({badBlock}), ZlibFailure("data error")},
      {"split over IDATs",
       file({Bytes(full.begin(), full.begin() + 3), {}, Bytes(full.begin() + 3, full.end())}),
       NoFailure},
  };
  for (const auto& c : cases) {
    for (bool palette : {false, true})
      EXPECT_EQ(ReadFailure(c.File, palette), c.Expected) << c.Name;
  }
}

// Narrow rows are inflated many at a time, wide rows one by one; both give
// the same pixels and fail at the same data.
TEST_F(ReaderDecode, NarrowAndWideRowsDecodeAndFailAlike) {
  // Entry v is (v, v, 0). With all 256 entries present every random byte is a valid index, so the
  // failures below cannot come from the palette.
  Bytes greys;
  for (int v = 0; v < 256; ++v) greys.insert(greys.end(), {std::uint8_t(v), std::uint8_t(v), 0});
  std::mt19937 random(11);
  for (const std::uint32_t width : {3u, 5000u}) {
    constexpr std::uint32_t height = 5;
    Bytes raw;
    for (std::uint32_t y = 0; y < height; ++y) {
      raw.push_back(y % 2);  // filter types 0 and 1
      for (std::uint32_t x = 0; x < width; ++x) raw.push_back(std::uint8_t(random()));
    }
    const Bytes full = Deflate(raw);
    // Takes off the last row with its filter byte, width + 1 bytes, before deflating. The zlib
    // stream is therefore complete and just too short for the image, unlike the cut one below.
    const Bytes rowShort = Deflate(Bytes(raw.begin(), raw.end() - width - 1));
    const Bytes cut(full.begin(), full.begin() + std::ptrdiff_t(full.size() / 2));
    auto file = [&](const Bytes& idat) {
      TPngBuilder b;
      b.Header(width, height, 8, 3);
      b.Palette(greys);
      return Bytes(b.Chunk("IDAT", idat).End());
    };
    const struct {
      const char* Name;
      Bytes File;
      TFailure Expected;
    } cases[] = {
        {"whole", file(full), NoFailure},
        {"one row short", file(rowShort), PNGFailure("Image data ends before the last row")},
        {"cut", file(cut), ZlibFailure("buffer error")},
    };
    for (const auto& c : cases) {
      TZoMemoryImage image(0, 0);
      EXPECT_EQ(ReadFailure(c.File, image), c.Expected) << c.Name << ", width " << width;
      if (c.Expected != NoFailure) continue;
      // Row y holds the bytes of raw row y, sub-filtered on odd rows.
      for (std::uint32_t y = 0; y < height; ++y) {
        // The Sub filter takes the pixel to the left of the first as 0, so the sum starts anew in
        // every row.
        std::uint8_t left = 0;
        for (std::uint32_t x = 0; x < width; ++x) {
          // Rows lie width + 1 bytes apart and their samples begin after the filter byte. With
          // width 3 the first sample of row 1 is at 1 * 4 + 1 = 5.
          std::uint8_t v = raw[y * (width + 1) + 1 + x];
          // Undoes Sub with one byte per pixel. The cast keeps the sum modulo 256: 200 after a
          // left value of 100 gives 44.
          if (y % 2 == 1) v = left = static_cast<std::uint8_t>(v + left);
          ASSERT_EQ(image.GetPixel(std::int32_t(x), std::int32_t(y)), v)
              << width << ": " << x << ", " << y;
        }
      }
    }
  }
}

// The failure names the first bad index in decoding order. Two entries make 2 the lowest bad
// index; without PLTE index 0 already fails. In the last case pass 1 carries pixel 0 with index 1,
// so 1 is reported before the 0 of pass 6 is reached.
TEST_F(ReaderDecode, IndexBeyondThePaletteFailsInEveryPath) {
  const Bytes plte = {1, 1, 1, 2, 2, 2};
  const struct {
    const char* Name;
    std::uint8_t Interlace;
    Bytes Scanlines;
    Bytes Palette;
    std::int32_t Index;
  } cases[] = {
      {"row", 0, {0, 0, 2}, plte, 2},
      {"row, no PLTE", 0, {0, 0, 1}, {}, 0},
      {"interlaced", 1, {0, 1, 0, 2}, plte, 2},
      {"interlaced, no PLTE", 1, {0, 1, 0, 0}, {}, 1},
  };
  for (const auto& c : cases) {
    TPngBuilder b;
    b.Header(2, 1, 8, 3, c.Interlace);
    // For the cases without PLTE the chunk is left out altogether, not written empty.
    if (!c.Palette.empty()) b.Palette(c.Palette);
    const Bytes file = b.Scanlines(c.Scanlines).End();
    const TFailure expected = ImageFailure("Invalid palette index " + std::to_string(c.Index));
    for (bool palette : {false, true}) EXPECT_EQ(ReadFailure(file, palette), expected) << c.Name;
  }
}

// With several samples in a byte the bad index must still be found and named in pixel order. At
// depth 2, 0x2D holds 0, 2, 3, 1 and fails at 3 with three entries. At depth 4, 0x1F 0x20 holds 1,
// 15, 2 and reports 15, not the later 2. The depth 1 case hides its bad index in the ninth pixel,
// the first of the second byte.
TEST_F(ReaderDecode, IndexBeyondThePaletteFailsInRowsOfSmallDepths) {
  const struct {
    std::uint8_t Depth;
    std::uint32_t Width;
    Bytes Scanlines;
    Bytes Palette;
    std::int32_t Index;
  } cases[] = {
      {1, 9, {0, 0x00, 0x80}, {1, 1, 1}, 1},
      {2, 4, {0, 0x2D}, {1, 1, 1, 2, 2, 2, 3, 3, 3}, 3},
      {4, 3, {0, 0x1F, 0x20}, {1, 1, 1, 2, 2, 2}, 15},
      {4, 3, {0, 0x10, 0x20}, {1, 1, 1, 2, 2, 2}, 2},
  };
  for (const auto& c : cases) {
    TPngBuilder b;
    b.Header(c.Width, 1, c.Depth, 3, 0);
    b.Palette(c.Palette);
    const Bytes file = b.Scanlines(c.Scanlines).End();
    const TFailure expected = ImageFailure("Invalid palette index " + std::to_string(c.Index));
    for (bool palette : {false, true}) {
      EXPECT_EQ(ReadFailure(file, palette), expected) << "depth " << int(c.Depth);
    }
  }
}

// UnfilterByte serves as the reference for UnfilterLine: both get the same random bytes and must
// agree for filter types 1 to 4.
TEST_F(ReaderDecode, LineUnfilteringMatchesTheByteRule) {
  std::mt19937 random(7);
  // The sizes a pixel of whole bytes can have in PNG, from grey 8 up to RGBA 16.
  for (std::uint8_t bpp : {1, 2, 3, 4, 6, 8}) {
    for (std::uint8_t filter = 1; filter <= 4; ++filter) {
      // Length 1 can be less than a pixel, length bpp is one pixel without a left neighbour, and
      // 37 is no multiple of any bpp above 1, so a loop working in whole pixels has a tail left to
      // handle.
      for (std::size_t length : {std::size_t{1}, std::size_t{bpp}, std::size_t{37}}) {
        Bytes above(length), filtered(length);
        for (auto& b : above) b = static_cast<std::uint8_t>(random());
        for (auto& b : filtered) b = static_cast<std::uint8_t>(random());
        TProbeReader reader;
        // The probe reads no file here, so the fields that UnfilterByte works from are set by
        // hand.
        reader.BytesPerPixel = bpp;
        reader.PreviousLine = above.data();
        Bytes byByte = filtered;
        // Points into byByte itself, which must not be resized while the loop runs.
        reader.CurrentLine = byByte.data();
        for (std::size_t i = 0; i < length; ++i) {
          // Has to go from left to right and store each result, since the filters build on left
          // neighbours that are already unfiltered.
          byByte[i] = reader.UnfilterByte(filter, static_cast<std::int32_t>(i), byByte[i]);
        }
        Bytes byLine = filtered;
        UnfilterLine(filter, byLine.data(), above.data(), bpp, length);
        // The int casts make the numbers readable; a std::uint8_t would be printed as a character.
        EXPECT_EQ(byLine, byByte) << "filter " << int(filter) << ", " << int(bpp)
                                  << " bytes per pixel, length " << length;
      }
    }
  }
}

}  // namespace
}  // namespace reader_test
