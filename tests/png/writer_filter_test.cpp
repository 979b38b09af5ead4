// Filtered rows in files, whole or byte by byte through an override of FilterByte.
#include <gtest/gtest.h>

#include <random>

#include "tests/png/writer_testkit.h"

namespace {

using namespace writer_test;

class PNGWriterFilter : public WriterTest {};

// Filters row y with type y mod 5.
class TCyclingFilterWriter : public TZoWriterPNG {
 protected:
  std::uint8_t ChooseFilter(const std::uint8_t*, const std::uint8_t*, std::uint32_t) override {
    // Counts on the writer asking once per row, from the top: rows 0 to 6 get types 0, 1, 2, 3, 4,
    // 0, 1. The rows passed in play no part.
    return static_cast<std::uint8_t>(FRow++ % 5);
  }

 private:
  // Nothing sets it back between files, so only a new writer is sure to start at type 0, whatever
  // the height of the last image.
  std::uint32_t FRow = 0;
};

// The same, every byte through an override that leaves it as it was.
class TCyclingByteFilterWriter : public TCyclingFilterWriter {
 protected:
  std::uint8_t FilterByte(std::uint8_t filterType, std::uint32_t index,
                          std::uint8_t byte) override {
    return TZoWriterPNG::FilterByte(filterType, index, byte);
  }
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
    // Type 0 leaves a byte as it is, so without the inversion a writer that skipped the call for
    // such rows would give the same file.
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
  // One call per sample, 35 in all; the filter type at the head of a row does not pass through
  // FilterByte.
  EXPECT_EQ(writer.Calls, 7u * 5u);
  Bytes expected = ExpectedScanlines(*image, 3, false);
  for (std::size_t i = 0; i < expected.size(); ++i) {
    // A scanline is 1 + 7 bytes, so indices 0, 8, 16, 24 and 32 are filter types and stay as they
    // are.
    if (i % 8 != 0) expected[i] = static_cast<std::uint8_t>(~expected[i]);
  }
  EXPECT_EQ(inflated, expected);
}

TEST_F(PNGWriterFilter, FilteredRowsDecodeToTheRawSamples) {
  struct Case {
    const char* Name;
    bool Words;
    bool ByteByByte;
  } cases[] = {{"3 bytes per pixel", false, false},
               {"8 bytes per pixel", true, false},
               {"3 bytes per pixel, byte by byte", false, true},
               {"8 bytes per pixel, byte by byte", true, true}};
  std::mt19937 gen(7);
  std::vector<TZoColor> colors(23 * 15);
  for (TZoColor& c : colors) {
    // Near neighbours and wide jumps, so every predictor wraps both ways.
    const auto v = static_cast<std::uint16_t>(gen());
    // The sum wraps modulo 65536, and the set low bit keeps alpha above 0, so no pixel is fully
    // transparent.
    c = {v, static_cast<std::uint16_t>(v + gen() % 512), static_cast<std::uint16_t>(gen()),
         static_cast<std::uint16_t>(gen() | 1)};
  }
  auto image = ColorImage(23, 15, colors);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    TCyclingFilterWriter rows;
    TCyclingByteFilterWriter bytes;
    TZoWriterPNG& writer = c.ByteByByte ? bytes : rows;
    writer.WriteIndexed = false;
    writer.WriteWordSamples = c.Words;
    writer.WriteAlpha = c.Words;
    const Bytes png = WritePNG(*image, writer);
    const int colorType = c.Words ? 6 : 2;

    bool ok = false;
    const Bytes inflated = Inflate(IDATData(Chunks(png)), &ok);
    ASSERT_TRUE(ok);
    // The filter type and 23 pixels: 70 bytes at 3 per pixel, 185 at 8.
    const std::size_t rowBytes = 1 + 23 * (c.Words ? 8 : 3);
    ASSERT_EQ(inflated.size(), 15 * rowBytes);
    for (std::size_t y = 0; y < 15; ++y) EXPECT_EQ(inflated[y * rowBytes], y % 5);

    const TLibpngRaw d = DecodeRaw(png);
    ASSERT_TRUE(d.Ok) << d.Error;
    ASSERT_EQ(d.ColorType, colorType);
    const Bytes raw = ExpectedScanlines(*image, colorType, c.Words);
    for (std::size_t y = 0; y < 15; ++y) {
      // The expected rows carry filter type 0 where the file has y mod 5, so the range starts one
      // byte late: row 1 at 70 bytes runs from 71 up to, but not including, 140.
      EXPECT_EQ(d.Rows[y], Bytes(raw.begin() + y * rowBytes + 1, raw.begin() + (y + 1) * rowBytes))
          << "row " << y;
    }
  }
}

}  // namespace
