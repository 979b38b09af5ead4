// The writer's zlib stream is what zlib gives when fed one call per scanline,
// also on inputs where zlib's output depends on where its calls end: a long
// match ending on the loop top of a window slide whose only candidate lies at
// the window's largest distance.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "kit/DeflateInputs.h"
#include "png/writer_testkit.h"
#include "runtime/Processors.h"

using namespace zoimage;

namespace {

using namespace writer_test;

// zlib with the writer's parameters, one deflate call per row of rowBytes
// (rowBytes 0: one call for everything), then finish.
Bytes DeflateInCalls(const Bytes& data, std::size_t rowBytes) {
  return Deflate(data, 9, MAX_WBITS, rowBytes);
}

// Our writer's zlib stream of a grey palette image whose rows are the
// scanlines' rows.
Bytes WriterStream(const Bytes& scanlines, std::size_t width) {
  const std::size_t rowBytes = width + 1;
  const auto height = static_cast<std::int32_t>(scanlines.size() / rowBytes);
  auto image = GreyPaletteImage(static_cast<std::int32_t>(width), height);
  for (std::int32_t y = 0; y < height; ++y) {
    image->SetPixelBytes(0, y, static_cast<std::int32_t>(width),
                         scanlines.data() + static_cast<std::size_t>(y) * rowBytes + 1);
  }
  TZoWriterPNG writer;
  return IDATData(Chunks(WritePNG(*image, writer)));
}

// The writer's stream against zlib fed row by row; the scanlines it
// compresses are taken from its own stream, whatever filters it chose.
void ExpectPerScanlineBytes(const Bytes& scanlines, std::size_t width) {
  const Bytes ours = WriterStream(scanlines, width);
  bool ok = false;
  const Bytes written = Inflate(ours, &ok);
  ASSERT_TRUE(ok);
  ASSERT_EQ(written.size(), scanlines.size());
  EXPECT_TRUE(ours == DeflateInCalls(written, width + 1)) << "width " << width;
}

class DeflateEngineInTheWriter : public WriterTest {};

TEST_F(DeflateEngineInTheWriter, WritesTheBytesOfZlibFedOneCallPerScanline) {
  // Large enough for the engine wherever more than one processor runs.
  for (const std::int32_t width : {100, 4096}) {
    SCOPED_TRACE(width);
    auto image = GreyPaletteImage(width, (1 << 20) / width);
    std::mt19937 random(5);
    for (std::int32_t y = 0; y < image->Height(); ++y) {
      for (std::int32_t x = 0; x < width; ++x) {
        image->SetPixel(x, y, (x / 9 + y) % 4 == 0 ? static_cast<int>(random() % 256) : y % 7);
      }
    }
    TZoWriterPNG writer;
    const Bytes png = WritePNG(*image, writer);
    const Bytes scanlines = ExpectedScanlines(*image, 3, false);
    EXPECT_EQ(IDATData(Chunks(png)),
              DeflateInCalls(scanlines, static_cast<std::size_t>(width) + 1));
  }
}

struct TCraftedCase {
  std::size_t Width;
  std::size_t Height;
  std::vector<int> Slides;
};

class FeedingNearSlides : public WriterTest, public testing::WithParamInterface<TCraftedCase> {};

TEST_P(FeedingNearSlides, GivesZlibsBytesFedOneScanlineAtATime) {
  const TCraftedCase& c = GetParam();
  const Bytes scanlines = SlideScanlines(c.Width, c.Height, c.Slides, 7);
  // The case is one where the cuts matter at all (with slides to craft).
  if (!c.Slides.empty()) {
    ASSERT_FALSE(DeflateInCalls(scanlines, 0) == DeflateInCalls(scanlines, c.Width + 1));
  }
  ExpectPerScanlineBytes(scanlines, c.Width);
}

INSTANTIATE_TEST_SUITE_P(
    Widths, FeedingNearSlides,
    // 2-byte rows put every loop top of a slide on a filter byte, where no
    // copied match can end; rows of 4096 bytes and more reach zlib one at a
    // time.
    testing::Values(TCraftedCase{1, 70000, {}}, TCraftedCase{3, 33000, {1, 2}},
                    TCraftedCase{4, 25000, {1, 2}}, TCraftedCase{100, 1009, {1}},
                    TCraftedCase{100, 1009, {2}}, TCraftedCase{250, 800, {1, 2, 4}},
                    TCraftedCase{300, 500, {2, 3}}, TCraftedCase{777, 120, {1}},
                    TCraftedCase{4094, 40, {1, 2}}, TCraftedCase{5000, 30, {}}),
    [](const testing::TestParamInfo<TCraftedCase>& info) {
      std::string name = "w";
      name.append(std::to_string(info.param.Width));
      for (const int k : info.param.Slides) name.append("_k").append(std::to_string(k));
      return name;
    });

// W x H for n bytes as file2png lays them out: the largest divisor of n up
// to round(sqrt n) + 1.
std::size_t PackedWidth(std::size_t n) {
  std::size_t w = static_cast<std::size_t>(std::lround(std::sqrt(static_cast<double>(n)))) + 1;
  w = std::min(w, n);
  while (n % w != 0) --w;
  return w;
}

TEST_F(WriterTest, SharedFeedingCasesGiveZlibsBytesFedOneScanlineAtATime) {
  const std::filesystem::path dir = testkit::SharedData("deflate-cases");
  if (testkit::SharedDataAbsent(dir)) GTEST_SKIP() << "no cases at " << dir;
  int seen = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (entry.path().extension() != ".bin") continue;
    std::ifstream in(entry.path(), std::ios::binary);
    const Bytes file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::size_t width = PackedWidth(file.size());
    const std::size_t height = file.size() / width;
    // Pixel (x, y) is byte x * H + y.
    Bytes scanlines((width + 1) * height, 0);
    for (std::size_t y = 0; y < height; ++y) {
      for (std::size_t x = 0; x < width; ++x) {
        scanlines[y * (width + 1) + 1 + x] = file[x * height + y];
      }
    }
    SCOPED_TRACE(entry.path().filename().string());
    ASSERT_FALSE(DeflateInCalls(scanlines, 0) == DeflateInCalls(scanlines, width + 1));
    ExpectPerScanlineBytes(scanlines, width);
    ++seen;
  }
  EXPECT_GT(seen, 0);
}

}  // namespace

// An output that takes every byte in order and cannot seek, like a pipe.
class TUnseekableOutput : public TStream {
 public:
  std::int32_t Read(void*, std::int32_t) override { return 0; }
  std::int32_t Write(const void* buffer, std::int32_t count) override {
    const auto* p = static_cast<const std::uint8_t*>(buffer);
    Taken.insert(Taken.end(), p, p + count);
    return count;
  }
  std::int64_t Seek(std::int64_t, int) override { return -1; }
  void SetSize(std::int64_t) override {}
  Bytes Taken;
};

// A memory stream that takes no byte past Room, like a full disk.
class TFullOutput : public TMemoryStream {
 public:
  explicit TFullOutput(std::int64_t room) : FRoom(room) {}
  std::int32_t Write(const void* buffer, std::int32_t count) override {
    const std::int64_t n = std::min<std::int64_t>(count, FRoom - Position());
    return n <= 0 ? 0 : TMemoryStream::Write(buffer, static_cast<std::int32_t>(n));
  }

 private:
  std::int64_t FRoom;
};

// Scanlines placed by the caller give the file the image's own rows give, on
// every thread count that places them, whether the IDAT data goes out as it
// is sealed (a stream that seeks back to its length) or at the end; a full
// output keeps the bytes written before, the length not yet in; rows that
// cannot stand are refused.
TEST_F(DeflateEngineInTheWriter, PlacedScanlinesWriteTheFileOfTheImagesOwnRows) {
  // Mostly noise: the stream goes out in pieces of a MiB and more, and the
  // full output refuses one of them.
  constexpr std::int32_t Width = 2000;
  constexpr std::int32_t Height = 1500;
  auto image = GreyPaletteImage(Width, Height);
  std::mt19937 random(11);
  for (std::int32_t y = 0; y < Height; ++y) {
    for (std::int32_t x = 0; x < Width; ++x) {
      image->SetPixel(x, y, (x / 7 + y) % 5 == 0 ? x % 11 : static_cast<int>(random() % 256));
    }
  }
  TZoWriterPNG own;
  const Bytes expected = WritePNG(*image, own);
  const std::size_t lengthAt = std::search(expected.begin(), expected.end(), ChunkTypeCodes[ckIDAT],
                                           ChunkTypeCodes[ckIDAT] + 4) -
                               expected.begin() - 4;
  auto place = [&](TZoWriterPNG& writer) {
    std::uint8_t* rows = writer.PlaceScanlines(Width, Height);
    if (rows == nullptr) return false;
    for (std::int32_t y = 0; y < Height; ++y) {
      image->GetStoredIndexBytes(0, y, Width, rows + std::size_t{Width + 1} * y + 1);
    }
    return true;
  };
  auto blank = GreyPaletteImage(Width, Height);
  for (const std::int32_t threads : {1, 2, 3, 8}) {
    SCOPED_TRACE(threads);
    TZoWriterPNG writer;
    writer.Threads = threads;
    if (!place(writer)) {
      // One thread, or one processor: zlib takes the image's rows.
      EXPECT_TRUE(threads == 1 || AvailableProcessors() == 1);
      continue;
    }
    EXPECT_TRUE(WritePNG(*blank, writer) == expected);
    // Placed once, used once: the next write is of the image's own pixels.
    EXPECT_FALSE(WritePNG(*blank, writer) == expected);
    ASSERT_TRUE(place(writer));
    TUnseekableOutput pipe;
    blank->SaveToStream(&pipe, &writer);
    EXPECT_TRUE(pipe.Taken == expected);
    const auto room = static_cast<std::int64_t>(expected.size() * 3 / 4);
    ASSERT_TRUE(place(writer));
    TFullOutput full(room);
    EXPECT_THROW(blank->SaveToStream(&full, &writer), EWriteError);
    Bytes kept = StreamBytes(full);
    ASSERT_EQ(kept.size(), static_cast<std::size_t>(room));
    Bytes before(expected.begin(), expected.begin() + room);
    std::fill_n(before.begin() + static_cast<std::ptrdiff_t>(lengthAt), 4, 0);
    EXPECT_TRUE(kept == before);
    ASSERT_NE(writer.PlaceScanlines(Width, Height), nullptr);
    auto shorter = GreyPaletteImage(Width, Height - 1);
    EXPECT_THROW(WritePNG(*shorter, writer), EInvalidOp);
  }
}
