// The zlib stream wrappers: deflate output, inflate results and zlib's failures.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "deflate/ZoZStreams.h"
#include "kit/DeflateInputs.h"
#include "kit/PipeStream.h"
#include "kit/Zlib.h"
#include "runtime/Streams.h"

using namespace zoimage;

namespace {

using Bytes = std::vector<std::uint8_t>;

// A destination that takes nothing once Room bytes are stored.
class TFullStream : public TStream {
 public:
  explicit TFullStream(std::int64_t room) : FRoom(room) {}
  std::int32_t Read(void*, std::int32_t) override { return 0; }
  // Gives up room as it stores: with 100 left, a write of 250 returns 100, and the next returns 0.
  // Refusal shows only as a short count, never as an exception, so raising an error is left to the
  // caller.
  std::int32_t Write(const void*, std::int32_t count) override {
    // The minimum is taken in 64 bits and cannot exceed count, so narrowing it back to 32 bits
    // loses nothing.
    const auto n = static_cast<std::int32_t>(std::min<std::int64_t>(count, FRoom));
    FRoom -= n;
    return n;
  }
  std::int64_t Seek(std::int64_t, int) override { return -1; }
  void SetSize(std::int64_t) override {}

 private:
  std::int64_t FRoom;
};

// Half noise, half slow ramps: both stored-like and well-compressible
// stretches.
Bytes SampleData(std::size_t n, unsigned seed) {
  return testkit::Shaped(testkit::TShape::Halves, n, seed);
}

Bytes Contents(TMemoryStream& stream) {
  return Bytes(stream.Memory(), stream.Memory() + stream.Size());
}

// Compresses data through the wrapper, writing it in pieces of the given sizes (cycled).
Bytes CompressInPieces(const Bytes& data, TCompressionLevel level, std::vector<std::size_t> pieces,
                       bool skipHeader = false) {
  // Declared outside the block because z holds its address and must be gone first.
  TMemoryStream out;
  {
    Tcompressionstream z(level, &out, skipHeader);
    // The piece sizes repeat until data runs out, and the last piece is cut to what is left. Some
    // size must be above zero or the loop never advances. Empty data makes no Write at all, which
    // leaves the whole stream to Finish.
    for (std::size_t at = 0, i = 0; at < data.size(); ++i) {
      const std::size_t n = std::min(pieces[i % pieces.size()], data.size() - at);
      EXPECT_EQ(z.Write(data.data() + at, static_cast<std::int32_t>(n)), static_cast<int>(n));
      at += n;
    }
    z.Finish();
  }
  return Contents(out);
}

// Inflates with zlib itself; raw deflate when windowBits is negative.
Bytes InflateAll(const Bytes& compressed, int windowBits, std::size_t expected) {
  bool complete = false;
  // The size passed is one byte above the expected one, so output that runs too long is not cut to
  // a matching length.
  Bytes out = testkit::Inflate(compressed, &complete, expected + 1, windowBits);
  EXPECT_TRUE(complete);
  return out;
}

// Where compressed bytes come from. Results and failures are expected to be the same for all
// three.
enum class Source { Memory, Pipe, PipeInBits };

// The caller owns the stream and must keep it alive as long as a decompressor reads from it, since
// that holds a plain pointer.
std::unique_ptr<TStream> MakeSource(Source kind, const Bytes& bytes) {
  switch (kind) {
    case Source::Memory: {
      auto stream = std::make_unique<TMemoryStream>();
      stream->WriteExactly(bytes.data(), static_cast<std::int32_t>(bytes.size()));
      // Writing leaves the position at the end, and decompression starts wherever the source
      // stands.
      stream->SetPosition(0);
      return stream;
    }
    case Source::Pipe:
      return std::make_unique<testkit::TPipeStream>(bytes);
    case Source::PipeInBits:
      return std::make_unique<testkit::TPipeStream>(bytes, 5);
  }
  return nullptr;
}

// Inflates source through the wrapper in reads of readSize bytes until one comes back short.
Bytes DecompressAll(TStream& source, std::int32_t readSize, bool skipHeader = false) {
  Tdecompressionstream z(&source, skipHeader);
  Bytes out;
  Bytes piece(static_cast<std::size_t>(readSize));
  // A short read is the only way out, besides an exception. 150001 bytes in reads of 1000 take 150
  // full reads and one of a single byte; an exact multiple takes one more read, which returns 0. A
  // readSize of 0 would loop forever.
  for (;;) {
    const std::int32_t n = z.Read(piece.data(), readSize);
    out.insert(out.end(), piece.begin(), piece.begin() + n);
    if (n < readSize) break;
  }
  // The short read must mean the end of the stream, and reading past it must go on giving 0 rather
  // than failing.
  EXPECT_TRUE(z.AtEnd());
  EXPECT_EQ(z.Read(piece.data(), readSize), 0);
  return out;
}

// The message of the zlib failure that decompressing all of compressed raises.
std::string InflateFailure(Source kind, const Bytes& compressed, std::int32_t readSize) {
  auto source = MakeSource(kind, compressed);
  try {
    // The output is dropped, as only the failure matters here. Exceptions of other types are not
    // caught below and fail the test.
    DecompressAll(*source, readSize);
  } catch (const Edecompressionerror& e) {
    EXPECT_STREQ(e.ClassName(), "Edecompressionerror");
    return e.Message();
  }
  return "(no failure)";
}

TEST(ZlibErrorText, NamesEveryCodeAndNumbersTheRest) {
  struct Case {
    int code;
    const char* text;
  };
  const Case cases[] = {
      {Z_STREAM_END, "stream end"},   {Z_NEED_DICT, "need dictionary"},
      {Z_ERRNO, "file error"},        {Z_STREAM_ERROR, "stream error"},
      {Z_DATA_ERROR, "data error"},   {Z_MEM_ERROR, "insufficient memory"},
      {Z_BUF_ERROR, "buffer error"},  {Z_VERSION_ERROR, "incompatible version"},
      {Z_OK, "Unknown zlib error 0"}, {3, "Unknown zlib error 3"},
      {-7, "Unknown zlib error -7"},  {INT_MIN, "Unknown zlib error -2147483648"},
  };
  for (const Case& c : cases) {
    // The longest expected text, the one for INT_MIN, has 30 characters and a null, so 64 bytes
    // are ample.
    char scratch[64];
    EXPECT_STREQ(ZlibErrorText(c.code, scratch, sizeof scratch), c.text) << c.code;
  }
}

TEST(Compression, OutputIsZlibsWhateverTheWriteSizes) {
  const Bytes data = SampleData(200000, 1);
  struct Level {
    TCompressionLevel level;
    int zlibLevel;
  };
  const Level levels[] = {{TCompressionLevel::clfastest, 1},
                          {TCompressionLevel::cldefault, Z_DEFAULT_COMPRESSION},
                          {TCompressionLevel::clmax, 9}};
  for (const Level& l : levels) {
    // Compared byte for byte, so the wrapper must match zlib's settings and not merely produce
    // something that inflates.
    const Bytes expected = testkit::Deflate(data, l.zlibLevel, MAX_WBITS);
    EXPECT_EQ(CompressInPieces(data, l.level, {data.size()}), expected) << l.zlibLevel;
    // One cycle is 56692 bytes: three full cycles, then 1, 7, 300 and 16384, and a last piece cut
    // to 13232, so small and large writes mix within one stream.
    EXPECT_EQ(CompressInPieces(data, l.level, {1, 7, 300, 16384, 40000}), expected) << l.zlibLevel;
  }
  EXPECT_EQ(CompressInPieces(data, TCompressionLevel::clmax, {999}, true),
            testkit::Deflate(data, 9, -MAX_WBITS));
  // Level 0 stores: zlib cuts its stored blocks by the room it is given, so only
  // the kind of stream is fixed.
  const Bytes stored = CompressInPieces(data, TCompressionLevel::clnone, {1, 7, 300, 40000});
  EXPECT_EQ(stored[1] >> 6, 0);  // the header's level field: fastest algorithm
  // Stored blocks carry the data as it is and add their own headers, so the stream must be longer
  // than its input.
  EXPECT_GT(stored.size(), data.size());
  EXPECT_EQ(InflateAll(stored, MAX_WBITS, data.size()), data);
}

TEST(Compression, RoundTripsThroughZlibAndOurInflater) {
  const Bytes data = SampleData(150001, 2);
  for (bool skipHeader : {false, true}) {
    const Bytes packed = CompressInPieces(data, TCompressionLevel::clmax, {4096}, skipHeader);
    // Negative window bits tell zlib to expect raw deflate, without header or checksum, which is
    // what skipHeader writes.
    EXPECT_EQ(InflateAll(packed, skipHeader ? -MAX_WBITS : MAX_WBITS, data.size()), data);
    for (Source kind : {Source::Memory, Source::Pipe, Source::PipeInBits}) {
      // Made anew for each kind, because reading uses a source up.
      auto source = MakeSource(kind, packed);
      EXPECT_EQ(DecompressAll(*source, 1000, skipHeader), data) << static_cast<int>(kind);
    }
  }
}

TEST(Compression, NothingWrittenStillMakesACompleteStream) {
  const Bytes packed = CompressInPieces({}, TCompressionLevel::clmax, {1});
  EXPECT_EQ(packed, testkit::Deflate({}, 9, MAX_WBITS));
  auto source = MakeSource(Source::Memory, packed);
  EXPECT_TRUE(DecompressAll(*source, 10).empty());
}

TEST(Compression, ARefusingDestinationFailsTheWrite) {
  const Bytes noise = SampleData(100000, 3);
  struct Case {
    std::int64_t room;
    std::size_t bytes;
  };
  // No room for the first full buffer, or room for all but the tail that Finish writes.
  for (const Case& c : {Case{100, 100000}, Case{0, 10}}) {
    TFullStream dest(c.room);
    // After the exception z is destroyed while dest still refuses bytes, so this also exercises
    // its destructor in that state.
    Tcompressionstream z(TCompressionLevel::clmax, &dest);
    EXPECT_THROW(
        {
          z.Write(noise.data(), static_cast<std::int32_t>(c.bytes));
          z.Finish();
        },
        EWriteError);
  }
}

TEST(Compression, ZlibRefusalBecomesCompressionError) {
  TMemoryStream out;
  Tcompressionstream z(TCompressionLevel::cldefault, &out);
  // Ends the deflate stream. zlib then answers further input with Z_STREAM_ERROR, whose text is
  // expected below.
  z.Finish();
  const std::uint8_t late[4] = {1, 2, 3, 4};
  try {
    z.Write(late, 4);
    FAIL() << "a write after the end of the stream was taken";
  } catch (const Ezliberror& e) {
    EXPECT_STREQ(e.ClassName(), "Ecompressionerror");
    EXPECT_EQ(e.Message(), "stream error");
  }
}

// The parameter is the kind of source, so each test of this suite runs three times.
class Decompression : public testing::TestWithParam<Source> {};

INSTANTIATE_TEST_SUITE_P(Sources, Decompression,
                         testing::Values(Source::Memory, Source::Pipe, Source::PipeInBits));

TEST_P(Decompression, StopsShortAtStreamEndAndIgnoresWhatFollows) {
  const Bytes data = SampleData(70000, 4);
  Bytes packed = CompressInPieces(data, TCompressionLevel::clmax, {70000});
  packed.insert(packed.end(), {0xDE, 0xAD, 0xBE, 0xEF});
  auto source = MakeSource(GetParam(), packed);
  Tdecompressionstream z(source.get());
  Bytes out(data.size() + 100);
  EXPECT_EQ(z.Read(out.data(), 60000), 60000);
  EXPECT_FALSE(z.AtEnd());
  // Asks for 10100 with 10000 left: the count must stop at the stream's end, without the four
  // extra bytes counted as data.
  EXPECT_EQ(z.Read(out.data() + 60000, 10100), 10000);
  EXPECT_TRUE(z.AtEnd());
  EXPECT_EQ(z.Read(out.data(), 5), 0);
  out.resize(data.size());
  EXPECT_EQ(out, data);
}

TEST_P(Decompression, TruncatedDataIsABufferError) {
  const Bytes data = SampleData(50000, 5);
  const Bytes packed = CompressInPieces(data, TCompressionLevel::clmax, {50000});
  // The cuts fall before the header, inside it, right after its two bytes, amid the data, and one
  // byte short of the full checksum.
  for (std::size_t keep :
       {std::size_t{0}, std::size_t{1}, std::size_t{2}, packed.size() / 2, packed.size() - 1}) {
    const Bytes cut(packed.begin(), packed.begin() + static_cast<std::ptrdiff_t>(keep));
    EXPECT_EQ(InflateFailure(GetParam(), cut, 4096), "buffer error") << keep;
  }
}

TEST_P(Decompression, DamagedDataIsADataError) {
  const Bytes data = SampleData(50000, 6);
  const Bytes packed = CompressInPieces(data, TCompressionLevel::clmax, {50000});
  Bytes badHeader = packed;
  // The two header bytes, read as one big-endian number, must be a multiple of 31; flipping the
  // lowest bit moves it by one.
  badHeader[1] ^= 0x01;  // header check bits no longer add up
  Bytes badBlockType = packed;
  // Byte 2 is the first after the header. Its bit 0 marks the final block and bits 1 and 2 hold
  // the type, so setting both gives 3.
  badBlockType[2] |= 0x06;  // block type 3 does not exist
  Bytes badChecksum = packed;
  badChecksum[badChecksum.size() - 1] ^= 0x40;
  for (const Bytes& damaged : {badHeader, badBlockType, badChecksum}) {
    EXPECT_EQ(InflateFailure(GetParam(), damaged, 4096), "data error");
  }
}

TEST_P(Decompression, PresetDictionaryIsRefused) {
  const Bytes data = SampleData(1000, 7);
  z_stream z{};
  ASSERT_EQ(deflateInit(&z, 9), Z_OK);
  const Bytef dictionary[] = "a preset dictionary";
  // Must precede the first deflate call. It makes zlib flag the dictionary in the header, and
  // inflating stops there with Z_NEED_DICT.
  ASSERT_EQ(deflateSetDictionary(&z, dictionary, sizeof dictionary), Z_OK);
  // Room for the worst case, so that a single Z_FINISH call can complete the stream.
  Bytes packed(deflateBound(&z, data.size()));
  z.next_in = const_cast<Bytef*>(data.data());
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = packed.data();
  z.avail_out = static_cast<uInt>(packed.size());
  ASSERT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  packed.resize(z.total_out);
  deflateEnd(&z);
  EXPECT_EQ(InflateFailure(GetParam(), packed, 100), "need dictionary");
}

// All the data read, the end of the stream still decides: its checksum must
// be there and right, and what follows it is never looked at.
TEST_P(Decompression, ReadingToTheEndChecksTheChecksum) {
  const Bytes data = SampleData(50000, 9);
  const Bytes packed = CompressInPieces(data, TCompressionLevel::clmax, {50000});
  const struct {
    const char* Name;
    std::ptrdiff_t Cut;  // bytes taken off the end
    std::uint8_t Flip;   // into the last byte left
    Bytes Tail;
    const char* Failure;  // empty: none
  } cases[] = {
      {"intact", 0, 0, {}, ""},
      {"bytes after the end", 0, 0, {1, 2, 3}, ""},
      {"checksum flipped", 0, 0x01, {}, "data error"},
      {"checksum flipped, bytes after", 0, 0x80, {1, 2, 3}, "data error"},
      {"checksum cut", 2, 0, {}, "buffer error"},
      {"checksum missing", 4, 0, {}, "buffer error"},
  };
  for (const auto& c : cases) {
    // The order matters: cut first, then flip the last byte left, then append the tail, so that
    // the flip lands in the checksum and not in the bytes after it.
    Bytes damaged(packed.begin(), packed.end() - c.Cut);
    damaged.back() ^= c.Flip;
    damaged.insert(damaged.end(), c.Tail.begin(), c.Tail.end());
    auto source = MakeSource(GetParam(), damaged);
    Tdecompressionstream z(source.get());
    // All the bytes arrive; a failure met right after them may come with them.
    Bytes out(data.size());
    int error = 0;
    // ReadPart hands a failure back through error, so the data that came before it still counts.
    EXPECT_EQ(z.ReadPart(out.data(), static_cast<std::int32_t>(out.size()), error),
              static_cast<std::int32_t>(out.size()))
        << c.Name;
    EXPECT_EQ(out, data) << c.Name;
    std::string failure;
    // The first attempt raises the error ReadPart reported, if there was one, or else reads on to
    // the end. The second always reads on and must fail with the same message, or pass if the
    // first did.
    for (int attempt = 0; attempt < 2; ++attempt) {
      try {
        if (attempt == 0 && error != 0) Tdecompressionstream::RaiseError(error);
        z.ReadToEnd();
      } catch (const Edecompressionerror& e) {
        // A stream found broken stays broken.
        if (attempt == 1) {
          EXPECT_EQ(e.Message(), failure) << c.Name;
        }
        failure = e.Message();
      }
    }
    EXPECT_EQ(failure, c.Failure) << c.Name;
    // A stream that failed must not claim to have reached its end.
    EXPECT_EQ(z.AtEnd(), failure.empty()) << c.Name;
  }
}

TEST(DecompressionFromMemory, StartsAtTheSourcePosition) {
  const Bytes data = SampleData(30000, 8);
  const Bytes packed = CompressInPieces(data, TCompressionLevel::clfastest, {30000});
  TMemoryStream source;
  // Not a valid zlib header, so decompressing from position 0 instead of 3 would fail.
  const std::uint8_t prefix[3] = {9, 9, 9};
  source.WriteExactly(prefix, 3);
  source.WriteExactly(packed.data(), static_cast<std::int32_t>(packed.size()));
  source.SetPosition(3);
  EXPECT_EQ(DecompressAll(source, 777), data);
}

}  // namespace
