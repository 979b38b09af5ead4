// The rows of a PNG of stored blocks found where they lie in the file: the
// writer's PNG of noise is taken row for row, on any number of threads and
// however its IDAT chunks cut it; every flaw and every doubt is refused, to
// be left to the reader.
#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "png/ZoStoredPNG.h"
#include "tests/png/writer_testkit.h"

namespace {

using namespace writer_test;

using StoredRows = WriterTest;

// Random indices over the full 0 to 255 range leave deflate nothing to shorten, which is what gets
// the writer to emit stored blocks. The seed comes from the size alone, so a given width and
// height yield the same picture on each run.
std::unique_ptr<TZoMemoryImage> NoiseImage(std::int32_t width, std::int32_t height) {
  auto image = GreyPaletteImage(width, height);
  std::mt19937 gen(static_cast<unsigned>(width * 31 + height));
  for (std::int32_t y = 0; y < height; ++y) {
    for (std::int32_t x = 0; x < width; ++x) image->SetPixel(x, y, static_cast<int>(gen() % 256));
  }
  return image;
}

// Row y put together from its pieces.
Bytes RowOf(const TStoredIndexRows& rows, std::int32_t y) {
  Bytes row;
  const std::uint32_t first = rows.RowStarts()[y];
  const std::uint32_t end = rows.RowStarts()[y + 1];
  for (std::uint32_t k = first; k < end; ++k) {
    // A piece holds no length: it runs to the From of the next piece, or to the row's width when
    // it is the last one.
    const TRowPiece& piece = rows.Pieces()[k];
    const std::uint32_t next =
        k + 1 < end ? rows.Pieces()[k + 1].From : static_cast<std::uint32_t>(rows.Width());
    // Pieces must join without gap or overlap, the first at column 0; otherwise the subtraction
    // below would give a wrong length.
    EXPECT_EQ(piece.From, row.size());
    row.insert(row.end(), piece.Bytes, piece.Bytes + (next - piece.From));
  }
  return row;
}

TEST_F(StoredRows, TheWritersPngOfNoiseIsTakenRowForRow) {
  // Rows shorter and longer than a stored block, chunks cut anywhere.
  struct Case {
    std::int32_t width, height;
    std::size_t chunk;  // 0: as written
  };
  // A row takes its width plus one filter byte, and a stored block holds at most 65535 bytes. So
  // 257 rows of 302 bytes (77614) need several blocks, while at width 40000 the second row, raw
  // bytes 40001 to 80001, must cross a block boundary. Chunks of 5 bytes break such a row into
  // thousands of pieces.
  const Case cases[] = {{64, 3, 0}, {301, 257, 0}, {301, 257, 997}, {40000, 3, 0}, {40000, 3, 5}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << " x " << c.height << ", chunks " << c.chunk);
    auto image = NoiseImage(c.width, c.height);
    TZoWriterPNG writer;
    const TStoredPng stored(WritePNG(*image, writer));
    ASSERT_FALSE(stored.Blocks.empty()) << "not stored";
    const Bytes png = c.chunk == 0 ? stored.File : stored.Rechunked(c.chunk);
    for (const std::int32_t threads : {1, 2, 3, 8}) {
      TStoredIndexRows rows;
      ASSERT_TRUE(rows.Take(png.data(), png.size(), threads)) << threads << " threads";
      ASSERT_EQ(rows.Width(), c.width);
      ASSERT_EQ(rows.Height(), c.height);
      for (std::int32_t y = 0; y < c.height; ++y) {
        Bytes expected(static_cast<std::size_t>(c.width));
        image->GetStoredIndexBytes(0, y, c.width, expected.data());
        ASSERT_EQ(RowOf(rows, y), expected) << "row " << y;
      }
    }
  }
}

TEST_F(StoredRows, EveryFlawAndDoubtIsRefused) {
  auto image = NoiseImage(301, 257);
  TZoWriterPNG writer;
  const TStoredPng stored(WritePNG(*image, writer));
  ASSERT_GT(stored.Blocks.size(), 2u);
  // Offset of the first IDAT data byte: the chunk's length and type fill the 8 bytes before it,
  // and its CRC starts at end.
  const std::size_t idat = stored.Idat;
  const std::size_t end = idat + stored.IdatLength;
  struct Case {
    const char* name;
    std::function<void(TStoredPng&)> edit;
  };
  const Case cases[] = {
      {"signature", [](TStoredPng& p) { p.File[1] ^= 1; }},
      {"IHDR crc", [](TStoredPng& p) { p.File[8 + 8 + 13] ^= 1; }},
      {"PLTE crc", [&](TStoredPng& p) { p.File[idat - 9] ^= 1; }},
      {"early IDAT crc", [&](TStoredPng& p) { p.File[idat + 7] ^= 1; }},
      {"late IDAT crc", [&](TStoredPng& p) { p.File[end - 5] ^= 1; }},
      {"IEND crc", [](TStoredPng& p) { p.File.back() ^= 1; }},
      {"length complement",
       [](TStoredPng& p) {
         // A stored block's head byte is followed by two bytes of length and two of its
         // complement, so Head + 4 is the complement's high byte.
         p.File[p.Blocks.back().Head + 4] ^= 1;
         p.Seal(false);
       }},
      {"stored head bits",
       [](TStoredPng& p) {
         // Bit 3 is the first padding bit after the final flag and the two type bits.
         p.File[p.Blocks[1].Head] |= 8;
         p.Seal(false);
       }},
      {"adler",
       [&](TStoredPng& p) {
         p.File[end - 1] ^= 1;
         p.Seal(false);
       }},
      {"filter 1",
       [](TStoredPng& p) {
         // Raw offset 256 * 302 = 77312 is the filter byte of row 256, the last one. Filter 1 is
         // valid PNG, but its bytes would need unfiltering and so can't serve as indices in place.
         p.File[p.At(std::uint64_t{256} * 302)] = 1;
         p.Seal();
       }},
      {"filter 5",
       [](TStoredPng& p) {
         p.File[p.At(0)] = 5;
         p.Seal();
       }},
      {"zlib header",
       [&](TStoredPng& p) {
         // Flipping 0x20 sets the preset dictionary flag and also breaks the header's divisibility
         // by 31.
         p.File[idat + 1] ^= 0x20;
         p.Seal(false);
       }},
      {"byte after IEND", [](TStoredPng& p) { p.File.push_back(0); }},
      {"cut", [&](TStoredPng& p) { p.File.resize(end); }},
      {"bit depth",
       [](TStoredPng& p) {
         // Signature, chunk length and type, then width and height put the bit depth at offset 24.
         // The CRC is made again so that the depth alone is at fault.
         p.File[8 + 8 + 8] = 4;
         SetBig32(&p.File[8 + 8 + 13], ChunkCRC("IHDR", &p.File[8 + 8], 13));
       }},
      {"ancillary chunk",
       [&](TStoredPng& p) {
         const Bytes text = TPngBuilder().NoSignature().Chunk("tEXt", ToBytes("a\0b"));
         p.File.insert(p.File.begin() + static_cast<std::ptrdiff_t>(idat - 8), text.begin(),
                       text.end());
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TStoredPng png = stored;
    c.edit(png);
    TStoredIndexRows rows;
    EXPECT_FALSE(rows.Take(png.File.data(), png.File.size(), 8));
    // A refusal must also leave no size behind from a partly examined file.
    EXPECT_EQ(rows.Width(), 0);
  }
  // A compressed stream is no stored one.
  auto runs = GreyPaletteImage(301, 257);
  const Bytes compressed = WritePNG(*runs, writer);
  TStoredIndexRows rows;
  EXPECT_FALSE(rows.Take(compressed.data(), compressed.size(), 8));
}

}  // namespace
