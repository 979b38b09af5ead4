// The five filter predictors, alone and in files that use them.
#include <gtest/gtest.h>

#include <random>

#include "tests/png/writer_testkit.h"

namespace {

using namespace writer_test;

class PNGWriterFilter : public WriterTest {};

TEST_F(PNGWriterFilter, FilterByteSubtractsEachPredictor) {
  // Two bytes per pixel: at index 2, left is current[0], up is previous[2]
  // and upper-left previous[0]; at index 0 only up exists.
  struct Case {
    const char* Name;
    std::uint8_t Type;
    std::uint32_t Index;
    std::uint8_t Left, Up, UpperLeft, Byte, Expected;
  } cases[] = {
      {"None", 0, 2, 50, 60, 70, 100, 100},
      {"Sub", 1, 2, 50, 60, 70, 30, 236},
      {"Sub at the first pixel", 1, 0, 0, 60, 0, 30, 30},
      {"Up", 2, 2, 50, 60, 70, 100, 40},
      {"Up at the first pixel", 2, 0, 0, 60, 0, 100, 40},
      {"Average rounds down", 3, 2, 3, 4, 90, 10, 7},
      {"Average without overflow", 3, 2, 255, 255, 0, 0, 1},
      {"Average at the first pixel", 3, 0, 0, 201, 0, 100, 0},
      {"Paeth picks left", 4, 2, 10, 100, 100, 50, 40},
      {"Paeth picks up", 4, 2, 100, 10, 100, 50, 40},
      {"Paeth picks upper-left", 4, 2, 60, 40, 50, 55, 5},
      {"Paeth prefers left to upper-left", 4, 2, 30, 60, 50, 31, 1},
      {"Paeth prefers up to upper-left", 4, 2, 60, 30, 50, 31, 1},
      {"Paeth at the first pixel is up", 4, 0, 0, 60, 0, 61, 1},
  };
  TProbeWriter writer;
  writer.BytesPerPixel = 2;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    std::uint8_t current[4] = {c.Left, 7, 0, 7};
    std::uint8_t previous[4] = {c.UpperLeft, 7, c.Up, 7};
    if (c.Index == 0) previous[0] = c.Up;
    writer.CurrentLine = current;
    writer.PreviousLine = previous;
    EXPECT_EQ(writer.FilterByte(c.Type, c.Index, c.Byte), c.Expected);
  }
}

// Filters row y with type y mod 5.
class TCyclingFilterWriter : public TZoWriterPNG {
 protected:
  std::uint8_t ChooseFilter(const std::uint8_t*, const std::uint8_t*, std::uint32_t) override {
    return static_cast<std::uint8_t>(FRow++ % 5);
  }

 private:
  std::uint32_t FRow = 0;
};

// Overrides FilterByte alone: counts its calls and inverts the bytes of
// filter type 0, so that the file shows every call.
class TInvertingFilterWriter : public TZoWriterPNG {
 public:
  std::uint64_t Calls = 0;

 protected:
  std::uint8_t FilterByte(std::uint8_t filterType, std::uint32_t index,
                          std::uint8_t byte) override {
    ++Calls;
    const std::uint8_t filtered = TZoWriterPNG::FilterByte(filterType, index, byte);
    return filterType == 0 ? static_cast<std::uint8_t>(~filtered) : filtered;
  }
};

TEST_F(PNGWriterFilter, AnOverrideOfFilterByteFiltersEveryByteOfFilterTypeZero) {
  auto image = GreyPaletteImage(7, 5);
  for (std::int32_t y = 0; y < 5; ++y) {
    for (std::int32_t x = 0; x < 7; ++x) image->SetPixel(x, y, 10 * x + y);
  }
  TInvertingFilterWriter writer;
  bool ok = false;
  const Bytes inflated = Inflate(IDATData(Chunks(WritePNG(*image, writer))), &ok);
  ASSERT_TRUE(ok);
  EXPECT_EQ(writer.Calls, 7u * 5u);
  Bytes expected = ExpectedScanlines(*image, 3, false);
  for (std::size_t i = 0; i < expected.size(); ++i) {
    if (i % 8 != 0) expected[i] = static_cast<std::uint8_t>(~expected[i]);
  }
  EXPECT_EQ(inflated, expected);
}

TEST_F(PNGWriterFilter, FilteredRowsDecodeToTheRawSamples) {
  struct Case {
    const char* Name;
    bool Words;
  } cases[] = {{"3 bytes per pixel", false}, {"8 bytes per pixel", true}};
  std::mt19937 gen(7);
  std::vector<TZoColor> colors(23 * 15);
  for (TZoColor& c : colors) {
    // Near neighbours and wide jumps, so every predictor wraps both ways.
    const auto v = static_cast<std::uint16_t>(gen());
    c = {v, static_cast<std::uint16_t>(v + gen() % 512), static_cast<std::uint16_t>(gen()),
         static_cast<std::uint16_t>(gen() | 1)};
  }
  auto image = ColorImage(23, 15, colors);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    TCyclingFilterWriter writer;
    writer.WriteIndexed = false;
    writer.WriteWordSamples = c.Words;
    writer.WriteAlpha = c.Words;
    const Bytes png = WritePNG(*image, writer);
    const int colorType = c.Words ? 6 : 2;

    bool ok = false;
    const Bytes inflated = Inflate(IDATData(Chunks(png)), &ok);
    ASSERT_TRUE(ok);
    const std::size_t rowBytes = 1 + 23 * (c.Words ? 8 : 3);
    ASSERT_EQ(inflated.size(), 15 * rowBytes);
    for (std::size_t y = 0; y < 15; ++y) EXPECT_EQ(inflated[y * rowBytes], y % 5);

    const TLibpngRaw d = DecodeRaw(png);
    ASSERT_TRUE(d.Ok) << d.Error;
    ASSERT_EQ(d.ColorType, colorType);
    const Bytes raw = ExpectedScanlines(*image, colorType, c.Words);
    for (std::size_t y = 0; y < 15; ++y) {
      EXPECT_EQ(d.Rows[y], Bytes(raw.begin() + y * rowBytes + 1, raw.begin() + (y + 1) * rowBytes))
          << "row " << y;
    }
  }
}

}  // namespace
