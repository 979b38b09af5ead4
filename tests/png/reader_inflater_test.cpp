// The reader inflates with our inflater first and with zlib where ours
// refuses: every file must read as it reads through zlib alone, with the
// same failure, the same pixels stored, and no pixel stored twice.
#include <zlib.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "deflate/inflate_streams.h"
#include "tests/png/reader_support.h"

namespace reader_test {
namespace {

using ReaderInflater = ReaderTest;

// A subclass that sees every filtered byte is read through zlib alone.
class TZlibOnlyReader : public TCountingReader {
 public:
  std::uint8_t UnfilterByte(std::uint8_t filterType, std::int32_t index,
                            std::uint8_t byte) override {
    return TZoReaderPNG::UnfilterByte(filterType, index, byte);
  }
};

// Grey rows of every filter type, each much like the one before, so that
// matches reach back across rows; zlib's stream of them, flushed fully
// after row half so that a block starts there on a byte of its own.
struct TImageData {
  Bytes Zlib;
  std::size_t HalfOffset;  // where the block after the flush starts
};
TImageData FilteredRows(std::uint32_t width, std::uint32_t height, std::uint32_t half) {
  std::mt19937 random(width + height);
  Bytes raw;
  Bytes row(width);
  for (auto& b : row) b = static_cast<std::uint8_t>(random());
  for (std::uint32_t y = 0; y < height; ++y) {
    raw.push_back(static_cast<std::uint8_t>(y % 5));
    for (std::uint32_t i = 0; i < width; i += 1 + random() % 50) row[i] ^= random() & 3;
    raw.insert(raw.end(), row.begin(), row.end());
  }
  z_stream z{};
  deflateInit(&z, 9);
  TImageData data;
  data.Zlib.resize(deflateBound(&z, static_cast<uLong>(raw.size())) + 64);
  z.next_out = data.Zlib.data();
  z.avail_out = static_cast<uInt>(data.Zlib.size());
  const std::size_t split = std::size_t{half} * (width + 1);
  z.next_in = raw.data();
  z.avail_in = static_cast<uInt>(split);
  deflate(&z, Z_FULL_FLUSH);
  data.HalfOffset = z.total_out;
  z.avail_in = static_cast<uInt>(raw.size() - split);
  deflate(&z, Z_FINISH);
  data.Zlib.resize(z.total_out);
  deflateEnd(&z);
  return data;
}

// Every kind of damage the readers must report as zlib does.
struct TDamage {
  const char* Name;
  void (*Damage)(Bytes& zlib, std::size_t half);
};
const TDamage Damages[] = {
    {"intact", [](Bytes&, std::size_t) {}},
    {"checksum flipped", [](Bytes& z, std::size_t) { z.back() ^= 0x10; }},
    {"block type 3 after half the rows", [](Bytes& z, std::size_t half) { z[half] = 0x07; }},
    {"a match from 32768 back after half the rows, and its checksum",
     [](Bytes& z, std::size_t half) {
       // Within the window of the wide rows, too far back in the narrow.
       inflatetest::TStreamWriter w;
       w.Head(true, 1);
       w.Literal('a');
       w.Match(3, 32768);
       w.End();
       const Bytes tail = inflatetest::ZlibAround(w.Deflated());
       z.resize(half);
       z.insert(z.end(), tail.begin() + 2, tail.end());
     }},
    {"cut after half the rows", [](Bytes& z, std::size_t half) { z.resize(half + 40); }},
    {"cut in the trailer", [](Bytes& z, std::size_t) { z.resize(z.size() - 2); }},
    {"a row short",
     [](Bytes& z, std::size_t) {
       // The stream's rows, one byte fewer: zlib made again.
       Bytes raw = testkit::Inflate(z);
       raw.pop_back();
       z = testkit::Deflate(raw);
     }},
    {"bytes past the last row",
     [](Bytes& z, std::size_t) {
       Bytes raw = testkit::Inflate(z);
       raw.insert(raw.end(), 5000, 7);
       z = testkit::Deflate(raw);
     }},
};

// A grey picture of those rows, its image data so damaged, in one IDAT.
Bytes DamagedFile(std::uint32_t width, std::uint32_t height, const TImageData& data,
                  const TDamage& damage) {
  Bytes zlib = data.Zlib;
  damage.Damage(zlib, data.HalfOffset + 2);
  TPngBuilder b;
  b.Header(width, height, 8, 0);
  return b.Chunk("IDAT", zlib).End();
}

TEST_F(ReaderInflater, EveryFileReadsAsThroughZlibAloneAndNoPixelIsStoredTwice) {
  const struct { std::uint32_t Width, Height; } shapes[] = {{300, 60}, {270000, 4}};
  for (const auto& shape : shapes) {
    const TImageData data = FilteredRows(shape.Width, shape.Height, shape.Height / 2);
    for (const auto& damage : Damages) {
      const Bytes file = DamagedFile(shape.Width, shape.Height, data, damage);
      for (bool palette : {true, false}) {
        SCOPED_TRACE(std::string(damage.Name) + ", width " + std::to_string(shape.Width) +
                     (palette ? ", palette" : ", colours"));
        TCountingReader ours;
        TZoMemoryImage image(0, 0);
        image.SetUsesPalette(palette);
        const TFailure failure = ReadFailure(file, image, &ours);
        TZlibOnlyReader zlibOnly;
        TZoMemoryImage expected(0, 0);
        expected.SetUsesPalette(palette);
        EXPECT_EQ(failure, ReadFailure(file, expected, &zlibOnly));
        EXPECT_EQ(ours.Calls, zlibOnly.Calls);
        EXPECT_TRUE(ImageColors(image) == ImageColors(expected));
      }
    }
  }
}

// The parallel inflater, made to cut small image data into short ranges:
// every file reads as on one thread, with the same failure and pixels, on
// every thread count, and no pixel is stored twice.
TEST_F(ReaderInflater, ImageDataCutForSeveralThreadsReadAsOnOne) {
  const struct {
    std::uint32_t Width, Height;
    std::size_t Range;
  } shapes[] = {{3000, 400, 6000}, {3000, 400, 20000}};
  for (const auto& shape : shapes) {
    const TImageData data = FilteredRows(shape.Width, shape.Height, shape.Height / 2);
    for (const auto& damage : Damages) {
      const Bytes file = DamagedFile(shape.Width, shape.Height, data, damage);
      TZoMemoryImage expected(0, 0);
      expected.SetUsesPalette(false);
      TCountingReader one;
      one.Threads = 1;
      const TFailure failure = ReadFailure(file, expected, &one);
      const std::vector<TZoColor> colors = ImageColors(expected);
      for (std::int32_t threads : {1, 2, 3, 8}) {
        SCOPED_TRACE(std::string(damage.Name) + ", width " + std::to_string(shape.Width) +
                     ", threads " + std::to_string(threads));
        // The reader itself, and a subclass that counts the stores.
        TZoReaderPNG ours;
        TCountingReader counting;
        for (TZoReaderPNG* reader : {&ours, static_cast<TZoReaderPNG*>(&counting)}) {
          reader->Threads = threads;
          reader->ParallelInflateFrom = 0;
          reader->ParallelInflateRange = shape.Range;
          TZoMemoryImage image(0, 0);
          image.SetUsesPalette(false);
          EXPECT_EQ(failure, ReadFailure(file, image, reader));
          EXPECT_TRUE(ImageColors(image) == colors);
        }
        EXPECT_EQ(counting.Calls, one.Calls);
      }
    }
  }
}

// A file in memory, its image data in IDAT chunks of many sizes, the
// reader's copy of them given back page by page as they are inflated: every
// file reads as with the copy kept whole, on one thread and on several,
// where an inflater has to start over from the start after a failure too.
TEST_F(ReaderInflater, ImageDataGivenBackAsInflatedReadAsKeptWhole) {
  const std::uint32_t width = 3000, height = 400;
  const TImageData data = FilteredRows(width, height, height / 2);
  for (const auto& damage : Damages) {
    Bytes zlib = data.Zlib;
    damage.Damage(zlib, data.HalfOffset + 2);
    TPngBuilder b;
    b.Header(width, height, 8, 0);
    for (std::size_t at = 0, k = 0; at < zlib.size(); ++k) {
      const std::size_t n = std::min(zlib.size() - at, std::size_t{1000} + 997 * (k % 9));
      if (k == 3) b.Chunk("IDAT", {});
      b.Chunk("IDAT", Bytes(zlib.begin() + static_cast<std::ptrdiff_t>(at),
                            zlib.begin() + static_cast<std::ptrdiff_t>(at + n)));
      at += n;
    }
    const Bytes file = b.End();
    for (std::int32_t threads : {1, 8}) {
      SCOPED_TRACE(std::string(damage.Name) + ", threads " + std::to_string(threads));
      std::vector<TZoColor> colors[2];
      TFailure failures[2];
      for (std::size_t step : {std::size_t{0}, std::size_t{4096}}) {
        TZoReaderPNG reader;
        reader.Threads = threads;
        reader.ParallelInflateFrom = 0;
        reader.ParallelInflateRange = 20000;
        reader.ImageDataGiveBackStep = step;
        TZoMemoryImage image(0, 0);
        image.SetUsesPalette(false);
        failures[step != 0] = ReadFailure(file, image, &reader);
        colors[step != 0] = ImageColors(image);
      }
      EXPECT_EQ(failures[1], failures[0]);
      EXPECT_TRUE(colors[1] == colors[0]);
    }
  }
}

}  // namespace
}  // namespace reader_test
