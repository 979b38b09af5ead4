#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "image/Zoimage.h"
#include "png/ZoStoredPNG.h"
#include "runtime/Streams.h"
#include "tools/ZoByteLayout.h"

using namespace zoimage;

namespace {

// The fixture holds no state; tests use it so that startup has run before they touch an image.
class LayoutTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ZoimageStartup(); }
  static void TearDownTestSuite() { ZoimageShutdown(); }
};

std::vector<std::uint8_t> RandomBytes(std::size_t n, unsigned seed) {
  // The standard fixes the output of mt19937, so a seed gives the same bytes on each platform and
  // a failure can be repeated. The cast keeps the low 8 bits of each draw.
  std::mt19937 gen(seed);
  std::vector<std::uint8_t> bytes(n);
  for (auto& b : bytes) b = static_cast<std::uint8_t>(gen());
  return bytes;
}

std::unique_ptr<TZoMemoryImage> Pack(const std::vector<std::uint8_t>& bytes) {
  TMemoryStream source;
  // An empty vector may have a null data pointer, so nothing is written for it.
  if (!bytes.empty()) source.Write(bytes.data(), static_cast<std::int32_t>(bytes.size()));
  // Writing left the position at the end, where PackBytes would find nothing to read.
  source.SetPosition(0);
  return PackBytes(static_cast<std::int32_t>(bytes.size()), source);
}

std::vector<std::uint8_t> Unpack(const TZoCustomImage& image) {
  TMemoryStream dest;
  WriteRawBytes(image, dest);
  const auto* p = dest.Memory();
  // Copies the bytes out, since the stream and its memory end with this function.
  return std::vector<std::uint8_t>(p, p + dest.Size());
}

TEST_F(LayoutTest, SizeRuleGivesTheNearSquareTable) {
  struct Case {
    std::int32_t n, width, height;
  };
  // In each row width times height is exactly n, so no cell is padding: 1000 = 25 x 40. The primes
  // 5 and 101 fall to one column, while 2 and 3 make one row. The last two rows are the largest
  // 32-bit count, itself prime, and 16384 squared minus 1, whose factors lie just beside the root.
  const Case cases[] = {{0, 1, 0},
                        {1, 1, 1},
                        {2, 2, 1},
                        {3, 3, 1},
                        {4, 2, 2},
                        {5, 1, 5},
                        {6, 3, 2},
                        {8, 4, 2},
                        {12, 4, 3},
                        {16, 4, 4},
                        {100, 10, 10},
                        {110, 11, 10},
                        {1000, 25, 40},
                        {1024, 32, 32},
                        {65536, 256, 256},
                        {101, 1, 101},
                        {2147483647, 1, 2147483647},
                        {268435455, 16385, 16383}};
  for (const Case& c : cases) {
    const TImageSize size = SizeRule(c.n);
    EXPECT_EQ(size.Width, c.width) << "n = " << c.n;
    EXPECT_EQ(size.Height, c.height) << "n = " << c.n;
  }
}

TEST_F(LayoutTest, LargestDivisorCountsDownFromTheLimit) {
  EXPECT_EQ(LargestDivisorUpTo(12, 5), 4);
  // 13 is prime, so the search from 5 runs down to 1.
  EXPECT_EQ(LargestDivisorUpTo(13, 5), 1);
  // Every positive number divides 0, so the limit itself is the answer.
  EXPECT_EQ(LargestDivisorUpTo(0, 7), 7);
  EXPECT_EQ(LargestDivisorUpTo(9, 9), 9);
}

TEST_F(LayoutTest, NegativeCountIsAnInvalidFloatingPointOperation) {
  for (std::int32_t n : {-1, INT32_MIN}) {
    try {
      SizeRule(n);
      FAIL() << "no failure for " << n;
    } catch (const EInvalidOp& e) {
      EXPECT_EQ(e.Message(), "Invalid floating point operation");
    }
  }
  TMemoryStream source;
  // The source is empty too, yet the failure is EInvalidOp and not EReadError: the count is judged
  // before a read can fail.
  EXPECT_THROW(PackBytes(-5, source), EInvalidOp);
}

TEST_F(LayoutTest, EmptySourceGivesOneByZeroWithGreyPalette) {
  auto image = Pack({});
  EXPECT_EQ(image->Width(), 1);
  EXPECT_EQ(image->Height(), 0);
  ASSERT_TRUE(image->UsesPalette());
  EXPECT_EQ(image->Palette()->Count(), 256);
  EXPECT_TRUE(Unpack(*image).empty());
}

TEST_F(LayoutTest, SixBytesFillThreeByTwoColumnByColumn) {
  auto image = Pack({10, 11, 12, 13, 14, 15});
  ASSERT_EQ(image->Width(), 3);
  ASSERT_EQ(image->Height(), 2);
  // Byte i lies in column i / 2 and row i % 2, so 12, at offset 2, is the top of column 1.
  const std::int32_t row0[] = {10, 12, 14}, row1[] = {11, 13, 15};
  for (int x = 0; x < 3; ++x) {
    EXPECT_EQ(image->GetPixel(x, 0), row0[x]);
    EXPECT_EQ(image->GetPixel(x, 1), row1[x]);
  }
  const TZoColor grey = image->GetColor(1, 0);
  // Multiplying by 257 spreads a byte over 16 bits: 12 gives 3084, or 0x0C0C, and 255 would give
  // 65535.
  EXPECT_EQ(grey, (TZoColor{12 * 257, 12 * 257, 12 * 257, 0xFFFF}));
}

TEST_F(LayoutTest, EveryByteValueIsStoredAsItsIndex) {
  std::vector<std::uint8_t> bytes(256);
  for (int v = 0; v < 256; ++v) bytes[v] = static_cast<std::uint8_t>(v);
  auto image = Pack(bytes);
  ASSERT_EQ(image->Width(), 16);
  // Columns are 16 high, so 35 is in column 2, row 3.
  for (int v = 0; v < 256; ++v) EXPECT_EQ(image->GetPixel(v / 16, v % 16), v);
}

TEST_F(LayoutTest, UnpackingGivesTheSourceBytesBack) {
  // Sizes across the shapes: single row, single column (primes), squares,
  // k(k+1) with ragged tiles and bands, wide bands, a prime taller than one
  // band of memory, and two and five columns of such a height; the largest
  // are transposed on several threads, 4500 x 4499 in three bands.
  for (std::int32_t n :
       {1,      2,           3,           5,         7,           64,          255,
        256,    257,         4093,        150 * 149, 65536,       65537,       1 << 20,
        999983, 1048583 * 3, 3000 * 2999, 8388617,   2097169 * 2, 2097169 * 5, 4500 * 4499}) {
    const auto bytes = RandomBytes(n, static_cast<unsigned>(n));
    auto image = Pack(bytes);
    const TImageSize size = SizeRule(n);
    ASSERT_EQ(image->Width(), size.Width);
    ASSERT_EQ(image->Height(), size.Height);
    EXPECT_EQ(image->GetPixel(0, 0), bytes[0]);
    // In column order the last byte ends the last column, so the two corners catch a wrong size or
    // a shifted start cheaply.
    EXPECT_EQ(image->GetPixel(size.Width - 1, size.Height - 1), bytes[n - 1]);
    // Compared inside EXPECT_TRUE so that a mismatch does not print both vectors, up to 20,245,500
    // bytes each.
    EXPECT_TRUE(Unpack(*image) == bytes) << "n = " << n;
  }
}

TEST_F(LayoutTest, PackingReadsExactlyNBytes) {
  const auto bytes = RandomBytes(100, 1);
  TMemoryStream source;
  source.Write(bytes.data(), 100);
  source.SetPosition(0);
  auto image = PackBytes(90, source);
  EXPECT_EQ(image->Width(), 10);
  // The 10 bytes beyond the count must stay unread for whoever uses the stream next.
  EXPECT_EQ(source.Position(), 90);
}

TEST_F(LayoutTest, ShortSourceIsAStreamReadError) {
  const auto bytes = RandomBytes(10, 2);
  TMemoryStream source;
  source.Write(bytes.data(), 10);
  source.SetPosition(0);
  try {
    // One byte more than the source holds, the smallest possible shortage.
    PackBytes(11, source);
    FAIL();
  } catch (const EReadError& e) {
    EXPECT_EQ(e.Message(), "Stream read error");
  }
}

TEST_F(LayoutTest, UnpackingReadsIndicesKeptInThirtyTwoBits) {
  // An index of 256 stored and taken back leaves the image's storage wide.
  for (std::int32_t n : {1, 4093, 65536, 2097169 * 2, 2097169 * 5}) {
    const auto bytes = RandomBytes(n, static_cast<unsigned>(n) + 1);
    auto image = Pack(bytes);
    // The packed image has 256 palette entries, 0 to 255; one more gives index 256 a colour.
    image->Palette()->Add(TZoColor{1, 2, 3, 4});
    image->SetPixel(0, 0, 256);
    image->SetPixel(0, 0, bytes[0]);
    EXPECT_TRUE(Unpack(*image) == bytes) << "n = " << n;
  }
}

TEST_F(LayoutTest, UnpackingWritesTheLowByteOfEachIndex) {
  TZoMemoryImage image(2, 1);
  for (int i = 0; i < 300; ++i)
    image.Palette()->Add(TZoColor{0, 0, static_cast<std::uint16_t>(i), 0xFFFF});
  image.SetPixel(0, 0, 256);
  image.SetPixel(1, 0, 299);
  // 256 is 0x100, whose low byte is 0, and 299 - 256 = 43.
  EXPECT_EQ(Unpack(image), (std::vector<std::uint8_t>{0, 43}));
}

}  // namespace

namespace {

// Reading width x height bytes into rows stride apart puts byte x*H + y at
// row y, column x, as packing does; the bytes between the rows stay.
void ExpectRowsOfColumns(std::int32_t width, std::int32_t height, std::size_t stride) {
  const auto w = static_cast<std::size_t>(width);
  const auto h = static_cast<std::size_t>(height);
  const auto bytes = RandomBytes(w * h, static_cast<unsigned>(w * h));
  TMemoryStream source;
  source.Write(bytes.data(), static_cast<std::int32_t>(bytes.size()));
  source.SetPosition(0);
  std::vector<std::uint8_t> rows(stride * h, 0xA5);
  TColumnsReader reader(width, height);
  ASSERT_TRUE(reader.Ready());
  reader.Read(source, rows.data(), stride);
  EXPECT_EQ(source.Position(), static_cast<std::int64_t>(w * h));
  std::vector<std::uint8_t> expected(rows.size(), 0xA5);
  for (std::size_t x = 0; x < w; ++x) {
    for (std::size_t y = 0; y < h; ++y) expected[y * stride + x] = bytes[x * h + y];
  }
  EXPECT_TRUE(rows == expected) << width << " x " << height << ", rows " << stride << " apart";
}

}  // namespace

TEST_F(LayoutTest, ReadingColumnsIntoRowsLaysThemOutAsPacking) {
  // One tile, ragged tiles and pieces, rows a byte longer than the image (a
  // scanline's filter byte) or as long, and 100 x 32768, the tallest the
  // bands take: bands of 64 columns, each read while the one before is
  // transposed, the last one short.
  struct TShape {
    std::int32_t Width;
    std::int32_t Height;
    std::size_t Stride;
  };
  for (const TShape& s : {TShape{2, 3, 3}, TShape{64, 64, 64}, TShape{300, 301, 300},
                          TShape{1000, 1001, 1001}, TShape{100, 32768, 101}}) {
    ExpectRowsOfColumns(s.Width, s.Height, s.Stride);
  }
  // One column, or columns taller than a band of a tile's width, are packed
  // another way.
  EXPECT_FALSE(TColumnsReader(1, 100).Ready());
  EXPECT_FALSE(TColumnsReader(100, 32769).Ready());
}

TEST_F(LayoutTest, ReadingColumnsIntoRowsFromAShortSourceIsAStreamReadError) {
  // The source ends in the second band, which is read beside the first's
  // transposition.
  const auto bytes = RandomBytes(100 * 32768 - 1, 3);
  TMemoryStream source;
  source.Write(bytes.data(), static_cast<std::int32_t>(bytes.size()));
  source.SetPosition(0);
  std::vector<std::uint8_t> rows(101 * 32768);
  TColumnsReader reader(100, 32768);
  ASSERT_TRUE(reader.Ready());
  try {
    reader.Read(source, rows.data(), 101);
    FAIL();
  } catch (const EReadError& e) {
    EXPECT_EQ(e.Message(), "Stream read error");
  }
}

TEST_F(LayoutTest, RowsInPiecesAreWrittenAsTheSamePlaneInOnePiece) {
  // Rows cut at random columns, from one piece to a piece of every few
  // bytes, in shapes of one band and of several, the last one short.
  struct TShape {
    std::int32_t Width;
    std::int32_t Height;
    std::uint32_t MostPiece;  // the longest piece
  };
  for (const TShape& s : {TShape{2048, 2048, 1 << 20}, TShape{2048, 2048, 5000},
                          TShape{4500, 4499, 700}, TShape{1000, 4200, 9}}) {
    SCOPED_TRACE(testing::Message() << s.Width << " x " << s.Height << ", " << s.MostPiece);
    if (!ColumnsSpread(s.Width, s.Height)) GTEST_SKIP() << "written on one thread";
    const auto plane = RandomBytes(std::size_t(s.Width) * s.Height, 7);
    // The pieces laid out last first, a byte apart, so that no row lies
    // where the next one starts.
    std::mt19937 gen(9);
    std::vector<TRowPiece> pieces;
    std::vector<std::uint32_t> starts;
    std::vector<std::size_t> from;  // each piece's first byte in the plane
    for (std::int32_t y = 0; y < s.Height; ++y) {
      starts.push_back(static_cast<std::uint32_t>(pieces.size()));
      for (std::uint32_t x = 0; x < static_cast<std::uint32_t>(s.Width);) {
        const std::uint32_t n = std::min(1 + static_cast<std::uint32_t>(gen() % s.MostPiece),
                                         static_cast<std::uint32_t>(s.Width) - x);
        pieces.push_back({nullptr, x});
        from.push_back(std::size_t(y) * s.Width + x);
        x += n;
      }
    }
    starts.push_back(static_cast<std::uint32_t>(pieces.size()));
    std::vector<std::uint8_t> scattered(plane.size() + pieces.size());
    std::vector<std::size_t> at(pieces.size());
    std::size_t end = 0;
    for (std::size_t k = pieces.size(); k-- > 0;) {
      const std::size_t n = (k + 1 < pieces.size() ? from[k + 1] : plane.size()) - from[k];
      std::memcpy(&scattered[end], &plane[from[k]], n);
      at[k] = end;
      end += n + 1;
    }
    for (std::size_t k = 0; k < pieces.size(); ++k) pieces[k].Bytes = &scattered[at[k]];
    TMemoryStream whole;
    WriteByteColumns(plane.data(), s.Width, s.Height, whole);
    TMemoryStream pieced;
    WriteRowPieceColumns(pieces.data(), starts.data(), s.Width, s.Height,
                         [&]() -> TStream& { return pieced; });
    ASSERT_EQ(pieced.Size(), whole.Size());
    EXPECT_EQ(std::memcmp(pieced.Memory(), whole.Memory(), static_cast<std::size_t>(whole.Size())),
              0);
  }
}
