// The header decision: every settings row, checked in the file by libpng.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

#include "png/ZoReadPNG.h"
#include "tests/png/writer_testkit.h"

using namespace zoimage;

namespace {

using namespace writer_test;

// Small images with chosen alpha are written as PNG, and the bytes are then decoded to check which
// colour type, bit depth, tRNS chunk and samples the writer settled on. Two tables drive the
// parameterised tests: one crosses writer settings with kinds of alpha, the other sets up colours
// that do or don't collide once reduced to grey or to 8 bits. The remaining tests look at single
// chunks, the colour limit, the alpha classification called directly, a decision made into a
// foreign header, and a writer used twice. Expected values are worked out from the source image,
// so the sample image and the tables must change together.
enum class Alpha { Opaque, Transparent, TwoKeys, Translucent, Both };

// The colour under zero alpha is deliberately not black, so a key or palette entry that lost it
// would show. High and low bytes are equal, so 0x1111 becomes 0x11 in 8-bit output.
constexpr TZoColor kTransparent1{0x1111, 0x2222, 0x3333, 0};
constexpr TZoColor kTransparent2{0x4444, 0x5555, 0x6666, 0};
constexpr TZoColor kTranslucent{0x7777, 0x8888, 0x9999, 0x8000};

// A 4 x 2 colour image. The first transparent pixel in row order is (2, 0),
// in column order (1, 1).
std::unique_ptr<TZoMemoryImage> SampleImage(Alpha kind) {
  // In the colours a and b the two bytes of a channel differ, which tells a plain shift from
  // rounding: 0x12FF must become 0x12 in 8 bits, where rounding would give 0x13.
  const TZoColor a{0x1234, 0x5678, 0x9ABC, 0xFFFF};
  const TZoColor b{0x12FF, 0x00FF, 0xFF00, 0xFFFF};
  const TZoColor w{0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF};
  const TZoColor k{0, 0, 0, 0xFFFF};
  // The second row mirrors the first, so each colour occurs twice. The cases below replace the two
  // whites, at offsets 2 and 5, which are the pixels (2, 0) and (1, 1).
  std::vector<TZoColor> colors = {a, b, w, k, k, w, b, a};
  switch (kind) {
    case Alpha::Opaque:
      break;
    case Alpha::Transparent:
      colors[2] = kTransparent1;
      colors[5] = kTransparent1;
      break;
    case Alpha::TwoKeys:
      // Row order meets kTransparent1 first and column order kTransparent2. Two different
      // transparent colours cannot share the single key of a tRNS chunk, so the table expects a
      // full alpha channel here.
      colors[2] = kTransparent1;
      colors[5] = kTransparent2;
      break;
    case Alpha::Translucent:
      colors[2] = kTranslucent;
      // The high byte of 0x0101 is 1, so this pixel stays translucent in 8-bit output instead of
      // turning fully transparent.
      colors[5] = {1, 2, 3, 0x0101};
      break;
    case Alpha::Both:
      colors[2] = kTransparent1;
      colors[5] = kTranslucent;
      break;
  }
  return ColorImage(4, 2, colors);
}

// The settings and the kind of alpha are the input; the colour type, depth, pixel size and TRNS
// are what must come out. TRNS is checked against both the writer's own flag and the file.
struct DecisionCase {
  const char* Name;
  bool Indexed, Grey, Words, WithAlpha;
  Alpha Kind;
  int ColorType, BitDepth, BytesPerPixel;
  bool TRNS;
};

// Indexed rows expect depth 8 even when Words is set. In the other rows, a single fully
// transparent colour beside opaque ones becomes a key, while a second transparent colour or any
// translucent one forces an alpha channel. BytesPerPixel is channels times bytes per sample: type
// 6 at 16 bits gives 4 * 2 = 8.
const DecisionCase kDecisionCases[] = {
    {"IndexedAlphaOffIgnoresAlpha", true, false, true, false, Alpha::Both, 3, 8, 1, false},
    {"IndexedOpaque", true, false, true, true, Alpha::Opaque, 3, 8, 1, false},
    {"IndexedTransparent", true, false, true, true, Alpha::Transparent, 3, 8, 1, true},
    {"IndexedTranslucent", true, false, false, true, Alpha::Translucent, 3, 8, 1, true},
    {"IndexedGreyChangesNothing", true, true, false, true, Alpha::Both, 3, 8, 1, true},
    {"RGBWords", false, false, true, false, Alpha::Opaque, 2, 16, 6, false},
    {"RGBWordsAlphaOffDropsAlpha", false, false, true, false, Alpha::Both, 2, 16, 6, false},
    {"RGBWordsOpaque", false, false, true, true, Alpha::Opaque, 2, 16, 6, false},
    {"RGBWordsTransparent", false, false, true, true, Alpha::Transparent, 2, 16, 6, true},
    {"RGBWordsBoth", false, false, true, true, Alpha::Both, 6, 16, 8, false},
    {"RGBWordsTwoKeysKeepAlpha", false, false, true, true, Alpha::TwoKeys, 6, 16, 8, false},
    {"RGBWordsTranslucentKeepsAlpha", false, false, true, true, Alpha::Translucent, 6, 16, 8,
     false},
    {"RGBBytes", false, false, false, false, Alpha::Opaque, 2, 8, 3, false},
    {"RGBBytesTransparent", false, false, false, true, Alpha::Transparent, 2, 8, 3, true},
    {"RGBBytesBoth", false, false, false, true, Alpha::Both, 6, 8, 4, false},
    {"GreyWords", false, true, true, false, Alpha::Opaque, 0, 16, 2, false},
    {"GreyWordsTransparent", false, true, true, true, Alpha::Transparent, 0, 16, 2, true},
    {"GreyWordsBoth", false, true, true, true, Alpha::Both, 4, 16, 4, false},
    {"GreyBytes", false, true, false, true, Alpha::Opaque, 0, 8, 1, false},
    {"GreyBytesTransparent", false, true, false, true, Alpha::Transparent, 0, 8, 1, true},
    {"GreyBytesBoth", false, true, false, true, Alpha::Both, 4, 8, 2, false},
    {"GreyBytesTwoKeysKeepAlpha", false, true, false, true, Alpha::TwoKeys, 4, 8, 2, false},
    {"GreyBytesTranslucentKeepsAlpha", false, true, false, true, Alpha::Translucent, 4, 8, 2,
     false},
};

class PNGWriterDecision : public WriterTest, public testing::WithParamInterface<DecisionCase> {};

TEST_P(PNGWriterDecision, HeaderAndSamplesAreWhatLibpngReads) {
  const DecisionCase& c = GetParam();
  auto image = SampleImage(c.Kind);
  TProbeWriter writer;
  writer.WriteIndexed = c.Indexed;
  writer.WriteGreyScale = c.Grey;
  writer.WriteWordSamples = c.Words;
  writer.WriteAlpha = c.WithAlpha;
  const Bytes png = WritePNG(*image, writer);
  // The writer's fields are read after the write has finished, so they must keep the values of the
  // last decision.
  EXPECT_EQ(writer.BytesPerPixel, c.BytesPerPixel);
  EXPECT_EQ(writer.UseTransparencyChunk, c.TRNS);

  const TLibpngRaw d = DecodeRaw(png);
  // A failed decode stops the test here, because the checks below index into the decoded rows and
  // palette.
  ASSERT_TRUE(d.Ok) << d.Error;
  EXPECT_EQ(d.Width, 4u);
  EXPECT_EQ(d.Height, 2u);
  EXPECT_EQ(d.ColorType, c.ColorType);
  EXPECT_EQ(d.BitDepth, c.BitDepth);
  EXPECT_EQ(d.HasTRNS, c.TRNS);
  const auto chunks = Chunks(png);
  // HasTRNS only tells that a key or alpha list was found; counting the chunks also rules out a
  // second one.
  EXPECT_EQ(std::count_if(chunks.begin(), chunks.end(),
                          [](const TRawChunk& ch) { return ch.Type == "tRNS"; }),
            c.TRNS ? 1 : 0);

  if (c.ColorType == 3) {
    // The palette lists the distinct colours in column order of first occurrence.
    std::vector<TZoColor> palette;
    // The outer loop runs over columns because the palette order depends on it. For Alpha::Both
    // the entries are a, k, b, kTranslucent, kTransparent1; row order would put kTransparent1
    // third.
    for (std::int32_t x = 0; x < 4; ++x) {
      for (std::int32_t y = 0; y < 2; ++y) {
        const TZoColor col = image->GetColor(x, y);
        // Colours are compared with all 16 bits and alpha, so two that differ only in alpha would
        // take two entries.
        if (std::find(palette.begin(), palette.end(), col) == palette.end()) {
          palette.push_back(col);
        }
      }
    }
    // The loop below indexes both palettes with the same i, so unequal sizes must stop the test.
    ASSERT_EQ(d.Palette.size(), palette.size());
    // The expected tRNS content is one byte per entry without the opaque tail, as entries past its
    // end count as opaque. Alpha::Both gives FF FF FF 80 00.
    Bytes alpha;
    for (std::size_t i = 0; i < palette.size(); ++i) {
      EXPECT_EQ(d.Palette[i].red, palette[i].red >> 8);
      EXPECT_EQ(d.Palette[i].green, palette[i].green >> 8);
      EXPECT_EQ(d.Palette[i].blue, palette[i].blue >> 8);
      alpha.push_back(static_cast<std::uint8_t>(palette[i].alpha >> 8));
    }
    while (!alpha.empty() && alpha.back() == 0xFF) alpha.pop_back();
    // With WriteAlpha off the list built above may still hold non-opaque entries although no chunk
    // is written, so it is compared only when one is expected.
    if (c.TRNS) {
      EXPECT_EQ(d.TRNSAlpha, alpha);
    }
    for (std::int32_t y = 0; y < 2; ++y) {
      for (std::int32_t x = 0; x < 4; ++x) {
        const auto at = std::find(palette.begin(), palette.end(), image->GetColor(x, y));
        // At depth 8 each row byte is one palette index, which must equal the position of the
        // pixel's colour in the expected palette.
        EXPECT_EQ(d.Rows[y][x], at - palette.begin()) << x << "," << y;
      }
    }
    // The checks below are for files that store samples directly and carry a colour key, neither
    // of which applies to indexed output.
    return;
  }

  for (std::int32_t y = 0; y < 2; ++y) {
    Bytes expected;
    for (std::int32_t x = 0; x < 4; ++x) {
      const Bytes s = ExpectedSamples(image->GetColor(x, y), c.ColorType, c.Words);
      expected.insert(expected.end(), s.begin(), s.end());
    }
    // Whole rows are compared, so a wrong row length fails as well as a wrong sample.
    EXPECT_EQ(d.Rows[y], expected) << "row " << y;
  }
  if (c.TRNS) {
    // The key names the first transparent pixel in row order.
    const int shift = c.Words ? 0 : 8;
    if (c.ColorType == 0) {
      // The grey level is computed from the 16-bit channels first and shifted afterwards; reducing
      // the channels first could give another level.
      EXPECT_EQ(d.TRNSColor.gray, GreyLevel(kTransparent1) >> shift);
    } else {
      EXPECT_EQ(d.TRNSColor.red, kTransparent1.red >> shift);
      EXPECT_EQ(d.TRNSColor.green, kTransparent1.green >> shift);
      EXPECT_EQ(d.TRNSColor.blue, kTransparent1.blue >> shift);
    }
  }
}

// The names go to the test framework unchanged, so each must be unique and made of letters, digits
// or underscores.
INSTANTIATE_TEST_SUITE_P(SettingsRows, PNGWriterDecision, testing::ValuesIn(kDecisionCases),
                         [](const auto& info) { return std::string(info.param.Name); });

// 0 transparent, 1 translucent, 2 opaque: what must survive a round trip.
int Kind(std::uint16_t alpha) { return alpha == 0 ? 0 : alpha == 0xFFFF ? 2 : 1; }

// A colour image takes four entries in Colors and no Indices. A palette image takes its palette
// from Colors, of any length from one up, and its four pixels from Indices.
struct KeyCase {
  const char* Name;
  bool Grey, Words;
  bool PaletteImage;             // else a colour image
  std::vector<TZoColor> Colors;  // pixels row by row, or the palette entries
  std::vector<std::int32_t> Indices;
  int ColorType;
  bool TRNS;
};

const TZoColor kRed{0xFFFF, 0, 0, 0xFFFF};
// With grey output this transparent colour and the opaque kRed end up as the same sample, so a key
// for one would also hide the other.
const TZoColor kRedGrey{19595, 19595, 19595, 0};  // the grey level of kRed, transparent
const TZoColor kWhite{0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF};

// A key is expected only if, after reduction to the output format, the transparent pixels agree
// and no opaque pixel has the same value. In 8 bits, 0x1200 and 0x12FF both become 0x12 and share
// a key, while an opaque 0x12AB beside 0x1200 collides and forces type 6. In the palette cases
// entry 0 is used by no pixel and must not influence the outcome.
const KeyCase kKeyCases[] = {
    {"one transparent colour is a key",
     false,
     true,
     false,
     {kWhite, {1, 2, 3, 0}, OpaqueBlack, {1, 2, 3, 0}},
     {},
     2,
     true},
    {"opaque black beside transparent black",
     false,
     true,
     false,
     {OpaqueBlack, TransparentBlack, kWhite, OpaqueBlack},
     {},
     6,
     false},
    {"two transparent colours",
     false,
     true,
     false,
     {kWhite, {1, 2, 3, 0}, {4, 5, 6, 0}, kWhite},
     {},
     6,
     false},
    {"only translucent colours",
     false,
     false,
     false,
     {kWhite, {1, 2, 3, 0x8000}, kWhite, kWhite},
     {},
     6,
     false},
    {"grey: opaque red beside a transparent grey of its level",
     true,
     true,
     false,
     {kRed, kRedGrey, kWhite, kRed},
     {},
     4,
     false},
    {"grey: transparent colours of one grey level share a key",
     true,
     true,
     false,
     {kWhite, kRedGrey, {19595, 19595, 19595, 0}, kRed},
     {},
     4,
     false},
    {"8 bits: transparent colours equal in their high bytes share a key",
     false,
     false,
     false,
     {{0x1200, 0x3400, 0x5600, 0},
      {0x12FF, 0x34FF, 0x56FF, 0},
      {0x1300, 0x3400, 0x5600, 0xFFFF},
      kWhite},
     {},
     2,
     true},
    {"8 bits: an opaque colour equal in its high bytes to the transparent one",
     false,
     false,
     false,
     {{0x1200, 0x3400, 0x5600, 0}, {0x12AB, 0x3400, 0x5600, 0xFFFF}, kWhite, kWhite},
     {},
     6,
     false},
    {"palette: an unused transparent entry is no key",
     false,
     true,
     true,
     {TransparentBlack, OpaqueBlack, kWhite},
     {1, 2, 2, 1},
     2,
     false},
    {"palette: the key is the used transparent entry",
     false,
     true,
     true,
     {TransparentBlack, OpaqueBlack, {9, 9, 9, 0}},
     {1, 2, 2, 1},
     2,
     true},
    {"palette: an unused translucent entry keeps no alpha",
     false,
     false,
     true,
     {{1, 1, 1, 0x4000}, OpaqueBlack, {0x0900, 0x0900, 0x0900, 0}},
     {1, 2, 2, 1},
     2,
     true},
};

class PNGWriterKey : public WriterTest, public testing::WithParamInterface<KeyCase> {};

TEST_P(PNGWriterKey, EveryPixelKeepsItsTransparencyThroughLibpngAndOurReader) {
  const KeyCase& c = GetParam();
  std::unique_ptr<TZoMemoryImage> image;
  if (c.PaletteImage) {
    image = std::make_unique<TZoMemoryImage>(2, 2);
    // A new image's palette already holds one entry, so the first colour replaces it and the rest
    // are added; adding all of them would shift every index by one.
    image->Palette()->SetColorAt(0, c.Colors[0]);
    for (std::size_t i = 1; i < c.Colors.size(); ++i) image->Palette()->Add(c.Colors[i]);
    for (std::int32_t i = 0; i < 4; ++i) image->SetPixel(i % 2, i / 2, c.Indices[i]);
  } else {
    image = ColorImage(2, 2, c.Colors);
  }
  TZoWriterPNG writer;
  // Indexed output keeps alpha per palette entry and would never need a key, so it is switched
  // off.
  writer.WriteIndexed = false;
  writer.WriteAlpha = true;
  writer.WriteGreyScale = c.Grey;
  writer.WriteWordSamples = c.Words;
  const Bytes png = WritePNG(*image, writer);
  const TLibpngRaw d = DecodeRaw(png);
  ASSERT_TRUE(d.Ok) << d.Error;
  EXPECT_EQ(d.ColorType, c.ColorType);
  EXPECT_EQ(d.HasTRNS, c.TRNS);

  // The expanded decode turns a key into per-pixel alpha, so files with a key and files with an
  // alpha channel can be checked alike.
  TLibpngDecoded expanded;
  ASSERT_TRUE(DecodeExpanded(png, &expanded));
  ASSERT_EQ(expanded.Colors.size(), 4u);
  TMemoryStream stream;
  stream.WriteExactly(png.data(), static_cast<std::int32_t>(png.size()));
  stream.SetPosition(0);
  TZoMemoryImage read(0, 0);
  TZoReaderPNG reader;
  read.LoadFromStream(&stream, &reader);
  for (std::int32_t i = 0; i < 4; ++i) {
    const std::int32_t x = i % 2, y = i / 2;
    // Only the kind of alpha is compared, since 8-bit output cannot hold every 16-bit value. A
    // pixel that changes kind means that a key hit an opaque pixel or missed a transparent one.
    const int kind = Kind(image->GetColor(x, y).alpha);
    EXPECT_EQ(Kind(expanded.Colors[i].alpha), kind) << "libpng, pixel " << x << "," << y;
    EXPECT_EQ(Kind(read.GetColor(x, y).alpha), kind) << "ours, pixel " << x << "," << y;
  }
}

INSTANTIATE_TEST_SUITE_P(Keys, PNGWriterKey, testing::ValuesIn(kKeyCases), [](const auto& info) {
  std::string name;
  for (const char* p = info.param.Name; *p; ++p) {
    // The cast is needed because isalnum is undefined for negative char values. Names must remain
    // distinct once spaces and punctuation are dropped.
    if (std::isalnum(static_cast<unsigned char>(*p))) name += *p;
  }
  return name;
});

class PNGWriterHeader : public WriterTest {};

TEST_F(PNGWriterHeader, GreyTRNSIn8BitOutputIsTwoBytesTheFirstZero) {
  auto image = SampleImage(Alpha::Transparent);
  TZoWriterPNG writer;
  writer.WriteIndexed = false;
  writer.WriteGreyScale = true;
  writer.WriteWordSamples = false;
  writer.WriteAlpha = true;
  const auto chunks = Chunks(WritePNG(*image, writer));
  ASSERT_EQ(ChunkTypes(chunks), "IHDR tRNS IDAT IEND");
  // PNG stores the key in two bytes per sample at any bit depth, so an 8-bit level sits in the
  // second byte.
  EXPECT_EQ(chunks[1].Data, (Bytes{0, static_cast<std::uint8_t>(GreyLevel(kTransparent1) >> 8)}));
}

TEST_F(PNGWriterHeader, PaletteImageWritesItsWholePaletteAndAlphaUpToTheLastNonOpaqueEntry) {
  struct Case {
    bool WithAlpha;
    const char* Chunks;
    std::size_t TRNSLength;
  } cases[] = {{false, "IHDR PLTE IDAT IEND", 0}, {true, "IHDR PLTE tRNS IDAT IEND", 6}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.WithAlpha);
    auto image = GreyPaletteImage(2, 2);
    // Only the high byte of 0x80FF is stored. Entries 0 to 4 are opaque but must be listed to
    // reach entry 5, giving six bytes; the 250 opaque entries after it are left out.
    image->Palette()->SetColorAt(5, {0x0500, 0x0500, 0x0500, 0x80FF});
    image->SetPixel(1, 1, 5);
    TZoWriterPNG writer;
    writer.WriteAlpha = c.WithAlpha;
    const Bytes png = WritePNG(*image, writer);
    const auto chunks = Chunks(png);
    ASSERT_EQ(ChunkTypes(chunks), c.Chunks);
    // 256 entries of three bytes each.
    EXPECT_EQ(chunks[1].Data.size(), 768u) << "entries no pixel uses are written too";
    const TLibpngRaw d = DecodeRaw(png);
    ASSERT_TRUE(d.Ok) << d.Error;
    EXPECT_EQ(d.TRNSAlpha.size(), c.TRNSLength);
    if (c.WithAlpha) {
      EXPECT_EQ(d.TRNSAlpha, (Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x80}));
    }
    EXPECT_EQ(d.Rows[1], (Bytes{0, 5}));
  }
}

TEST_F(PNGWriterHeader, MoreThan256ColoursFailAfterTheSignature) {
  struct Case {
    bool PaletteImage;
    std::int32_t Colours;
    bool Fails;
  } cases[] = {{true, 256, false}, {true, 257, true}, {false, 256, false}, {false, 257, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << (c.PaletteImage ? "palette " : "colour ") << c.Colours);
    std::unique_ptr<TZoMemoryImage> image;
    if (c.PaletteImage) {
      // One pixel; the entries no pixel uses count as well.
      image = std::make_unique<TZoMemoryImage>(1, 1);
      // Counting starts at 1 because the new palette already has an entry, so the total equals
      // Colours.
      for (std::int32_t i = 1; i < c.Colours; ++i) {
        image->Palette()->Add({static_cast<std::uint16_t>(i), 0, 0, 0xFFFF});
      }
    } else {
      std::vector<TZoColor> colors;
      for (std::int32_t i = 0; i < c.Colours; ++i) {
        // The first 256 greens differ only in their low byte. They would be one colour in 8 bits,
        // yet 257 must fail, so the limit counts distinct 16-bit colours.
        colors.push_back({0, static_cast<std::uint16_t>(i), 0, 0xFFFF});
      }
      image = ColorImage(c.Colours, 1, colors);
    }
    TZoWriterPNG writer;
    TMemoryStream stream;
    try {
      image->SaveToStream(&stream, &writer);
      // Reached only when nothing was thrown, so a case that should fail is caught here.
      EXPECT_FALSE(c.Fails);
      EXPECT_TRUE(DecodeRaw(StreamBytes(stream)).Ok);
    } catch (const PNGImageException& e) {
      EXPECT_TRUE(c.Fails);
      EXPECT_EQ(e.Message(), "Too many colors to use indexed PNG color type");
      // The decision comes after the signature has been written, so a failed write leaves exactly
      // those eight bytes in the stream.
      EXPECT_EQ(StreamBytes(stream), Bytes(PNGSignature, PNGSignature + 8));
    }
  }
}

TEST_F(PNGWriterHeader, ClassifyAlphaPicksTheFirstTransparentColour) {
  const TZoColor o{9, 9, 9, 0xFFFF};
  struct Case {
    const char* Name;
    bool PaletteImage;
    std::vector<TZoColor> Colors;  // palette entries, or a 2 x 2 image row by row
    // 1 stands for opaque only, 2 for either transparent or translucent colours, 3 for both.
    // Transparent stays opaque black when no fully transparent colour is found.
    int Result;
    TZoColor Transparent;
  } cases[] = {
      {"opaque palette", true, {o, o}, 1, {0, 0, 0, 0xFFFF}},
      {"lowest palette index", true, {o, kTransparent2, o, kTransparent1}, 2, kTransparent2},
      {"unused entries count", true, {o, kTranslucent, kTransparent1}, 3, kTransparent1},
      {"row order, not column order",
       false,
       {o, kTransparent1, kTransparent2, o},
       2,
       kTransparent1},
      {"translucent only", false, {o, kTranslucent, o, o}, 2, {0, 0, 0, 0xFFFF}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    std::unique_ptr<TZoMemoryImage> image;
    if (c.PaletteImage) {
      image = std::make_unique<TZoMemoryImage>(1, 1);
      image->Palette()->SetColorAt(0, c.Colors[0]);
      for (std::size_t i = 1; i < c.Colors.size(); ++i) image->Palette()->Add(c.Colors[i]);
    } else {
      image = ColorImage(2, 2, c.Colors);
    }
    TProbeWriter writer;
    // Classification needs only the image, so no stream is attached.
    writer.Attach(nullptr, image.get());
    EXPECT_EQ(writer.ClassifyAlpha(), c.Result);
    EXPECT_EQ(writer.TransparentColor, c.Transparent);
  }
}

// Decides into a header of the caller's, as an override of DecideHeader may.
class TOwnHeaderWriter : public TZoWriterPNG {
 public:
  using TZoWriterPNG::BytesPerPixel;
  using TZoWriterPNG::Header;
  void DecideFor(TZoCustomImage& image, TPNGHeader& header) {
    // DecideHeader takes its image from this field, which a normal write would have set; here
    // nothing is written.
    FImage = &image;
    DecideHeader(header);
  }
};

TEST_F(PNGWriterHeader, DecisionFillsTheHeaderItIsGivenAndSizesThePixelFromIt) {
  const struct {
    bool Grey, Words, WithAlpha;
    std::uint8_t ColorType, BitDepth, BytesPerPixel;
  } cases[] = {
      {false, true, false, 2, 16, 6},
      {false, false, false, 2, 8, 3},
      {true, true, true, 4, 16, 4},
      {false, false, true, 6, 8, 4},
  };
  // This image has transparent and translucent pixels, so alpha output needs types 4 and 6, and
  // the rows without alpha show that both are dropped.
  auto image = SampleImage(Alpha::Both);
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "colour type " << int(c.ColorType));
    TOwnHeaderWriter writer;
    writer.WriteIndexed = false;
    writer.WriteGreyScale = c.Grey;
    writer.WriteWordSamples = c.Words;
    writer.WriteAlpha = c.WithAlpha;
    TPNGHeader header;
    writer.DecideFor(*image, header);
    EXPECT_EQ(header.ColorType, c.ColorType);
    EXPECT_EQ(header.BitDepth, c.BitDepth);
    // The width 4 is stored big-endian as 00 00 00 04, which a little-endian machine reads back as
    // 0x04000000.
    EXPECT_EQ(header.Width, 0x04000000u) << "in file byte order";
    EXPECT_EQ(writer.BytesPerPixel, c.BytesPerPixel);
    // No write has taken place, so any non-zero value here would mean that the decision went to
    // the writer's own field instead of its argument.
    EXPECT_EQ(writer.Header.ColorType, 0) << "the writer's own header is untouched";
    EXPECT_EQ(writer.Header.BitDepth, 0);
  }
}

TEST_F(PNGWriterHeader, EachWriteDecidesAfresh) {
  auto image = GreyPaletteImage(2, 1);
  TProbeWriter writer;
  WritePNG(*image, writer);
  EXPECT_EQ(writer.Header.ColorType, 3);
  // The same writer is reused with one setting changed. Anything left over from the first write
  // would show as type 3, depth 8 or a one-byte pixel.
  writer.WriteIndexed = false;
  const TLibpngRaw d = DecodeRaw(WritePNG(*image, writer));
  ASSERT_TRUE(d.Ok) << d.Error;
  EXPECT_EQ(d.ColorType, 2);
  EXPECT_EQ(d.BitDepth, 16);
  EXPECT_EQ(writer.BytesPerPixel, 6);
}

}  // namespace
