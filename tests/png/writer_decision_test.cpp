// The header decision: every settings row, checked in the file by libpng.
#include <gtest/gtest.h>

#include <algorithm>

#include "tests/png/writer_testkit.h"

namespace {

using namespace writer_test;

enum class Alpha { Opaque, Transparent, Translucent, Both };

constexpr TZoColor kTransparent1{0x1111, 0x2222, 0x3333, 0};
constexpr TZoColor kTransparent2{0x4444, 0x5555, 0x6666, 0};
constexpr TZoColor kTranslucent{0x7777, 0x8888, 0x9999, 0x8000};

// A 4 x 2 colour image. The first transparent pixel in row order is (2, 0),
// in column order (1, 1).
std::unique_ptr<TZoMemoryImage> SampleImage(Alpha kind) {
  const TZoColor a{0x1234, 0x5678, 0x9ABC, 0xFFFF};
  const TZoColor b{0x12FF, 0x00FF, 0xFF00, 0xFFFF};
  const TZoColor w{0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF};
  const TZoColor k{0, 0, 0, 0xFFFF};
  std::vector<TZoColor> colors = {a, b, w, k, k, w, b, a};
  switch (kind) {
    case Alpha::Opaque:
      break;
    case Alpha::Transparent:
      colors[2] = kTransparent1;
      colors[5] = kTransparent2;
      break;
    case Alpha::Translucent:
      colors[2] = kTranslucent;
      colors[5] = {1, 2, 3, 0x0101};
      break;
    case Alpha::Both:
      colors[2] = kTransparent1;
      colors[5] = kTranslucent;
      break;
  }
  return ColorImage(4, 2, colors);
}

struct DecisionCase {
  const char* Name;
  bool Indexed, Grey, Words, WithAlpha;
  Alpha Kind;
  int ColorType, BitDepth, BytesPerPixel;
  bool TRNS;
};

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
  EXPECT_EQ(writer.BytesPerPixel, c.BytesPerPixel);
  EXPECT_EQ(writer.UseTransparencyChunk, c.TRNS);

  const Decoded d = DecodeWithLibpng(png);
  ASSERT_TRUE(d.Ok) << d.Error;
  EXPECT_EQ(d.Width, 4u);
  EXPECT_EQ(d.Height, 2u);
  EXPECT_EQ(d.ColorType, c.ColorType);
  EXPECT_EQ(d.BitDepth, c.BitDepth);
  EXPECT_EQ(d.HasTRNS, c.TRNS);
  const auto chunks = Chunks(png);
  EXPECT_EQ(std::count_if(chunks.begin(), chunks.end(),
                          [](const RawChunk& ch) { return ch.Type == "tRNS"; }),
            c.TRNS ? 1 : 0);

  if (c.ColorType == 3) {
    // The palette lists the distinct colours in column order of first occurrence.
    std::vector<TZoColor> palette;
    for (std::int32_t x = 0; x < 4; ++x) {
      for (std::int32_t y = 0; y < 2; ++y) {
        const TZoColor col = image->GetColor(x, y);
        if (std::find(palette.begin(), palette.end(), col) == palette.end()) {
          palette.push_back(col);
        }
      }
    }
    ASSERT_EQ(d.Palette.size(), palette.size());
    Bytes alpha;
    for (std::size_t i = 0; i < palette.size(); ++i) {
      EXPECT_EQ(d.Palette[i].red, palette[i].red >> 8);
      EXPECT_EQ(d.Palette[i].green, palette[i].green >> 8);
      EXPECT_EQ(d.Palette[i].blue, palette[i].blue >> 8);
      alpha.push_back(static_cast<std::uint8_t>(palette[i].alpha >> 8));
    }
    while (!alpha.empty() && alpha.back() == 0xFF) alpha.pop_back();
    if (c.TRNS) {
      EXPECT_EQ(d.TRNSAlpha, alpha);
    }
    for (std::int32_t y = 0; y < 2; ++y) {
      for (std::int32_t x = 0; x < 4; ++x) {
        const auto at = std::find(palette.begin(), palette.end(), image->GetColor(x, y));
        EXPECT_EQ(d.Rows[y][x], at - palette.begin()) << x << "," << y;
      }
    }
    return;
  }

  for (std::int32_t y = 0; y < 2; ++y) {
    Bytes expected;
    for (std::int32_t x = 0; x < 4; ++x) {
      const Bytes s = ExpectedSamples(image->GetColor(x, y), c.ColorType, c.Words);
      expected.insert(expected.end(), s.begin(), s.end());
    }
    EXPECT_EQ(d.Rows[y], expected) << "row " << y;
  }
  if (c.TRNS) {
    // The key names the first transparent pixel in row order.
    const int shift = c.Words ? 0 : 8;
    if (c.ColorType == 0) {
      EXPECT_EQ(d.TRNSColor.gray, GreyLevel(kTransparent1) >> shift);
    } else {
      EXPECT_EQ(d.TRNSColor.red, kTransparent1.red >> shift);
      EXPECT_EQ(d.TRNSColor.green, kTransparent1.green >> shift);
      EXPECT_EQ(d.TRNSColor.blue, kTransparent1.blue >> shift);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(SettingsRows, PNGWriterDecision, testing::ValuesIn(kDecisionCases),
                         [](const auto& info) { return std::string(info.param.Name); });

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
    image->Palette()->SetColorAt(5, {0x0500, 0x0500, 0x0500, 0x80FF});
    image->SetPixel(1, 1, 5);
    TZoWriterPNG writer;
    writer.WriteAlpha = c.WithAlpha;
    const Bytes png = WritePNG(*image, writer);
    const auto chunks = Chunks(png);
    ASSERT_EQ(ChunkTypes(chunks), c.Chunks);
    EXPECT_EQ(chunks[1].Data.size(), 768u) << "entries no pixel uses are written too";
    const Decoded d = DecodeWithLibpng(png);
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
      for (std::int32_t i = 1; i < c.Colours; ++i) {
        image->Palette()->Add({static_cast<std::uint16_t>(i), 0, 0, 0xFFFF});
      }
    } else {
      std::vector<TZoColor> colors;
      for (std::int32_t i = 0; i < c.Colours; ++i) {
        colors.push_back({0, static_cast<std::uint16_t>(i), 0, 0xFFFF});
      }
      image = ColorImage(c.Colours, 1, colors);
    }
    TZoWriterPNG writer;
    TMemoryStream stream;
    try {
      image->SaveToStream(&stream, &writer);
      EXPECT_FALSE(c.Fails);
      EXPECT_TRUE(DecodeWithLibpng(StreamBytes(stream)).Ok);
    } catch (const PNGImageException& e) {
      EXPECT_TRUE(c.Fails);
      EXPECT_EQ(e.Message(), "Too many colors to use indexed PNG color type");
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
    writer.Attach(nullptr, image.get());
    EXPECT_EQ(writer.ClassifyAlpha(), c.Result);
    EXPECT_EQ(writer.TransparentColor, c.Transparent);
  }
}

TEST_F(PNGWriterHeader, EachWriteDecidesAfresh) {
  auto image = GreyPaletteImage(2, 1);
  TProbeWriter writer;
  WritePNG(*image, writer);
  EXPECT_EQ(writer.Header.ColorType, 3);
  writer.WriteIndexed = false;
  const Decoded d = DecodeWithLibpng(WritePNG(*image, writer));
  ASSERT_TRUE(d.Ok) << d.Error;
  EXPECT_EQ(d.ColorType, 2);
  EXPECT_EQ(d.BitDepth, 16);
  EXPECT_EQ(writer.BytesPerPixel, 6);
}

}  // namespace
