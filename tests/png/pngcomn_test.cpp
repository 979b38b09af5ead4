// The PNG container: chunk-type table, CRC-32 and loading one chunk.
#include "png/PNGcomn.h"

#include <gtest/gtest.h>
#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "deflate/ZoZStreams.h"
#include "kit/Libpng.h"
#include "kit/PipeStream.h"
#include "kit/PngFiles.h"
#include "kit/Shared.h"
#include "runtime/Streams.h"

using namespace zoimage;

namespace {

using Bytes = std::vector<std::uint8_t>;

// A chunk as it lies in a file, with the CRC computed by zlib.
Bytes MakeChunk(const char* code, const Bytes& data) {
  // With the signature left off, the result is the bare chunk: length in bytes 0-3, type in 4-7,
  // data from 8 and the CRC in the last four. The tests cut and damage chunks by these offsets.
  return testkit::TPngBuilder().NoSignature().Chunk(code, data);
}

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The C++ standard fixes the output of mt19937 for a given seed, so a test sees the same bytes on
// every run and platform.
Bytes RandomBytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  Bytes out(n);
  for (auto& b : out) b = static_cast<std::uint8_t>(gen());
  return out;
}

// Writing leaves the position behind the last byte, so the stream is rewound; otherwise the first
// LoadChunk would find nothing to read.
void Fill(TMemoryStream& stream, const Bytes& bytes) {
  stream.WriteExactly(bytes.data(), static_cast<std::int32_t>(bytes.size()));
  stream.SetPosition(0);
}

// Turns the outcome of one load into text to compare. Only PNGImageException is caught; any other
// exception escapes and fails the test. A load that succeeds gives a text that matches no expected
// message.
std::string LoadFailure(TStream& stream, TChunkBuffer& chunk) {
  try {
    LoadChunk(stream, chunk);
  } catch (const PNGImageException& e) {
    return e.Message();
  }
  return "(no failure)";
}

constexpr char kChunkTypeText[] =
    "IHDRcHRMgAMAsBITPLTEbKGDhISTtRNSoFFspHYsIDATtIMEsCALtEXtzTXtIENDsRGBiCCPiTXtsPLTUnkn";

TEST(ChunkTypes, CodesAreTheTableTextCutInFours) {
  // The size takes part in the comparison: 21 codes of four characters make 84 bytes, with no
  // terminators between them.
  EXPECT_EQ(std::string(&ChunkTypeCodes[0][0], sizeof ChunkTypeCodes), kChunkTypeText);
  // The enumerator serves as the table index, so the enum and the table must keep the same order.
  // The last entry, "Unkn", is left out here; the next test shows that looking it up gives
  // ckUnknown like any foreign code.
  for (int k = ckIHDR; k < ckUnknown; ++k) {
    EXPECT_EQ(ChunkKindOf(ChunkTypeCodes[k]), k) << std::string(ChunkTypeCodes[k], 4);
  }
}

TEST(ChunkTypes, LookupIsExactAndCriticalMeansCapitalFirstLetter) {
  struct Case {
    const char* code;
    TChunkKind kind;
    bool critical;
  };
  // The odd first bytes probe the edges of the capital range: '@' is 0x40 and '[' is 0x5B, just
  // outside 'A' to 'Z', and testing bit 5 alone would take both for capitals. 0xC9 is 'I' (0x49)
  // with the top bit set, so dropping that bit would find IHDR.
  const Case cases[] = {
      {"IHDR", ckIHDR, true},        {"PLTE", ckPLTE, true},        {"IDAT", ckIDAT, true},
      {"IEND", ckIEND, true},        {"tRNS", cktRNS, false},       {"sPLT", cksPLT, false},
      {"iEND", ckUnknown, false},    {"Iend", ckUnknown, true},     {"IEN\0", ckUnknown, true},
      {"Unkn", ckUnknown, true},     {"ZZZZ", ckUnknown, true},     {"AAAA", ckUnknown, true},
      {"@ABC", ckUnknown, false},    {"[ABC", ckUnknown, false},    {"1abc", ckUnknown, false},
      {"\x80HDR", ckUnknown, false}, {"\xC9HDR", ckUnknown, false}, {"aTXt", ckUnknown, false},
  };
  for (const Case& c : cases) {
    // The length is passed because a code need not end in a zero and may contain one, as "IEN\0"
    // does.
    const std::string shown(c.code, 4);
    EXPECT_EQ(ChunkKindOf(c.code), c.kind) << shown;
    EXPECT_EQ(IsCriticalChunk(c.code), c.critical) << shown;
  }
}

TEST(CRC, TableHoldsTheReflectedPolynomialValuesWithoutAnyStartup) {
  EXPECT_EQ(CRCTable[0], 0u);
  EXPECT_EQ(CRCTable[1], 0x77073096u);
  // An entry is its index after eight shift steps, with the polynomial XORed in whenever a 1 falls
  // out. 128 reaches 1 after seven steps, so the eighth leaves the bare polynomial 0xEDB88320. 8
  // gets there on the fourth step, and the remaining four only shift, giving 0x0EDB8832.
  EXPECT_EQ(CRCTable[8], 0x0EDB8832u);
  EXPECT_EQ(CRCTable[128], 0xEDB88320u);
  EXPECT_EQ(CRCTable[255], 0x2D02EF8Du);
  // The table drives the byte-at-a-time update; it must agree with CRCUpdate.
  const Bytes data = RandomBytes(1000, 1);
  std::uint32_t c = All1Bits;
  for (std::uint8_t b : data) c = CRCTable[(c ^ b) & 0xFF] ^ (c >> 8);
  EXPECT_EQ(c, CRCUpdate(All1Bits, data.data(), 1000));
}

TEST(ByteOrder, FieldsAreBigEndianWhateverTheHost) {
  const struct {
    std::uint32_t Value;
    Bytes Big;
  } cases[] = {
      {0, {0, 0, 0, 0}},
      {0x12345678u, {0x12, 0x34, 0x56, 0x78}},
      {0x80000001u, {0x80, 0, 0, 0x01}},
      {0xFFFFFFFFu, {0xFF, 0xFF, 0xFF, 0xFF}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Value);
    EXPECT_EQ(GetBig32(c.Big.data()), c.Value);
    std::uint8_t put[4];
    PutBig32(put, c.Value);
    EXPECT_EQ(Bytes(put, put + 4), c.Big);
    // The file-order value holds the file's bytes in memory.
    const std::uint32_t fileOrder = FileOrder32(c.Value);
    EXPECT_EQ(Bytes(reinterpret_cast<const std::uint8_t*>(&fileOrder),
                    reinterpret_cast<const std::uint8_t*>(&fileOrder) + 4),
              c.Big);
    // Swapping twice would also hold for a function that does nothing, so the literal check after
    // the loop pins the actual byte order.
    EXPECT_EQ(SwapBytes32(SwapBytes32(c.Value)), c.Value);

    // The upper half matches the first two file bytes: 0x12345678 gives 0x1234, stored as 0x12,
    // 0x34, and swapped it is 0x3412.
    const auto half = static_cast<std::uint16_t>(c.Value >> 16);
    EXPECT_EQ(GetBig16(c.Big.data()), half);
    PutBig16(put, half);
    EXPECT_EQ(Bytes(put, put + 2), Bytes(c.Big.begin(), c.Big.begin() + 2));
    EXPECT_EQ(SwapBytes16(half), static_cast<std::uint16_t>(c.Big[1] << 8 | c.Big[0]));
  }
  EXPECT_EQ(SwapBytes32(0x12345678u), 0x78563412u);
}

TEST(CRC, UpdateMatchesZlibInAnyPiecesWithoutInverting) {
  const Bytes data = RandomBytes(70001, 2);
  for (std::size_t n : {std::size_t{1}, std::size_t{3}, std::size_t{64}, std::size_t{70001}}) {
    const auto expected = static_cast<std::uint32_t>(crc32(0, data.data(), static_cast<uInt>(n)));
    // CRCUpdate returns the raw running value, so the caller supplies the all-ones start and the
    // final inversion. crc32 of zlib does both internally, hence the XOR here.
    EXPECT_EQ(CRCUpdate(All1Bits, data.data(), static_cast<std::int32_t>(n)) ^ All1Bits, expected)
        << n;
  }
  // Folding in pieces gives the same value as one pass, from any start value.
  for (std::uint32_t start : {All1Bits, 0u, 0x12345678u}) {
    std::uint32_t pieces = start;
    // The position advances by the old step before the step grows, so pieces are 1, 4, 13, 40 and
    // so on bytes long. The last one starts at 44281, where the step of 88573 is cut to the
    // remaining 25720 bytes.
    for (std::size_t at = 0, step = 1; at < data.size(); at += step, step = step * 3 + 1) {
      const std::size_t n = std::min(step, data.size() - at);
      pieces = CRCUpdate(pieces, data.data() + at, static_cast<std::int32_t>(n));
    }
    EXPECT_EQ(pieces, CRCUpdate(start, data.data(), 70001));
  }
  // No bytes: the value is returned untouched and the pointer is not read.
  EXPECT_EQ(CRCUpdate(0xCAFEF00Du, nullptr, 0), 0xCAFEF00Du);
  EXPECT_EQ(CRCUpdate(0xCAFEF00Du, nullptr, -7), 0xCAFEF00Du);
}

TEST(Container, SignatureAndIENDAreTheStandardBytes) {
  // png_sig_cmp returns 0 on a match, which makes libpng the independent reference for the
  // signature.
  EXPECT_EQ(png_sig_cmp(PNGSignature, 0, 8), 0);
  // The chunk CRC covers the type code as well as the data, so even an empty chunk has a nonzero
  // CRC.
  EXPECT_EQ(ChunkCRC("IEND", nullptr, 0), 0xAE426082u);
  const Bytes iend = {0, 0, 0, 0, 0x49, 0x45, 0x4E, 0x44, 0xAE, 0x42, 0x60, 0x82};
  EXPECT_EQ(MakeChunk("IEND", {}), iend);
  TMemoryStream stream;
  Fill(stream, iend);
  TChunkBuffer chunk;
  LoadChunk(stream, chunk);
  EXPECT_EQ(chunk.TypeIndex, ckIEND);
  EXPECT_EQ(chunk.Length, 0u);
  EXPECT_EQ(chunk.Capacity, 0u);  // a chunk without data takes no storage
  // Four bytes of length, four of type, none of data and four of CRC: the load must stop exactly
  // behind the chunk, where the next one would begin.
  EXPECT_EQ(stream.Position(), 12);
}

// Capacity is the longest length asked for so far, without rounding: 100, still 100 for a request
// of 40, then 101. Length follows each request, so it, not Capacity, tells how much of Data is
// valid.
TEST(ChunkBuffer, StorageGrowsOnlyForALongerChunk) {
  TChunkBuffer chunk;
  chunk.SetSize(100);
  const std::uint8_t* first = chunk.Data.get();
  EXPECT_EQ(chunk.Capacity, 100u);
  chunk.SetSize(40);
  EXPECT_EQ(chunk.Data.get(), first);
  EXPECT_EQ(chunk.Capacity, 100u);
  EXPECT_EQ(chunk.Length, 40u);
  chunk.SetSize(101);
  EXPECT_EQ(chunk.Capacity, 101u);
  EXPECT_EQ(chunk.Length, 101u);
}

// Every source shape a chunk can come from.
enum class Source { Memory, Pipe, PipeInBits };

std::unique_ptr<TStream> MakeSource(Source kind, const Bytes& bytes) {
  switch (kind) {
    case Source::Memory: {
      auto stream = std::make_unique<TMemoryStream>();
      Fill(*stream, bytes);
      return stream;
    }
    case Source::Pipe:
      return std::make_unique<testkit::TPipeStream>(bytes);
    case Source::PipeInBits:
      return std::make_unique<testkit::TPipeStream>(bytes, 7);
  }
  return nullptr;
}

// Each TEST_P below runs once per source, so chunk loading must give the same results whether or
// not the stream can tell its size beforehand.
class LoadChunkFrom : public testing::TestWithParam<Source> {};

INSTANTIATE_TEST_SUITE_P(Sources, LoadChunkFrom,
                         testing::Values(Source::Memory, Source::Pipe, Source::PipeInBits));

TEST_P(LoadChunkFrom, ReadsSuccessiveChunksIntoOneReusedBuffer) {
  // The odd 5 bytes keep the length off any round block size, so the capacity check below would
  // notice storage left rounded up.
  const Bytes big = RandomBytes(3 * 1024 * 1024 + 5, 3);  // several growth blocks of a pipe
  const Bytes small = RandomBytes(300, 4);
  const Bytes file = Concat({MakeChunk("IHDR", RandomBytes(13, 5)), MakeChunk("tEXt", big),
                             MakeChunk("ruSt", small), MakeChunk("IEND", {})});
  auto stream = MakeSource(GetParam(), file);
  TChunkBuffer chunk;

  LoadChunk(*stream, chunk);
  EXPECT_EQ(chunk.TypeIndex, ckIHDR);
  EXPECT_EQ(chunk.Length, 13u);

  LoadChunk(*stream, chunk);
  EXPECT_EQ(chunk.TypeIndex, cktEXt);
  ASSERT_EQ(chunk.Length, big.size());
  EXPECT_EQ(chunk.Capacity, big.size());  // exactly the length, however it arrived
  EXPECT_TRUE(std::equal(big.begin(), big.end(), chunk.Data.get()));

  // Taken while the largest chunk is held, so an equal pointer after the next load proves that the
  // shorter chunk reused this storage.
  const std::uint8_t* storage = chunk.Data.get();
  LoadChunk(*stream, chunk);
  EXPECT_EQ(chunk.TypeIndex, ckUnknown);
  // An unlisted type is no error: its data are loaded and checked as usual, and only TypeCode
  // still tells which chunk it was.
  EXPECT_EQ(std::string(chunk.TypeCode, 4), "ruSt");
  EXPECT_EQ(chunk.Data.get(), storage);
  EXPECT_EQ(chunk.Capacity, big.size());
  EXPECT_TRUE(std::equal(small.begin(), small.end(), chunk.Data.get()));

  LoadChunk(*stream, chunk);
  EXPECT_EQ(chunk.TypeIndex, ckIEND);
  EXPECT_EQ(chunk.Length, 0u);
}

TEST_P(LoadChunkFrom, RejectsBrokenChunksWithTheirMessage) {
  // 40 data bytes make a chunk of 52. The cuts below fall at 3, 7, 47, 48 and 51 bytes, one or
  // more in each field.
  const Bytes text = MakeChunk("tEXt", RandomBytes(40, 6));
  Bytes flippedData = text;
  // The head takes 8 bytes, so this hits data byte 17.
  flippedData[8 + 17] ^= 0x10;
  Bytes flippedType = text;
  // Byte 5 is the second letter of the type, turning "tEXt" into "tDXt". Length and data stay
  // intact, so only a CRC that includes the type can notice.
  flippedType[5] ^= 0x01;
  Bytes flippedCRC = text;
  flippedCRC.back() ^= 0x80;
  // A PNG length may be at most 0x7FFFFFFF. This head and the next exceed that and must fail on
  // the number itself; headMax is the largest legal length and fails only because the data are not
  // there.
  const Bytes head2G = {0x80, 0, 0, 0, 'I', 'D', 'A', 'T'};
  const Bytes headAllOnes = {0xFF, 0xFF, 0xFF, 0xFF, 'I', 'D', 'A', 'T'};
  const Bytes headMax = {0x7F, 0xFF, 0xFF, 0xFF, 'I', 'D', 'A', 'T'};

  struct Case {
    const char* what;
    Bytes bytes;
    const char* message;
  };
  const Case cases[] = {
      {"empty stream", {}, SChunkHeadTruncated},
      {"inside the length", Bytes(text.begin(), text.begin() + 3), SChunkHeadTruncated},
      {"inside the type", Bytes(text.begin(), text.begin() + 7), SChunkHeadTruncated},
      {"length 0x80000000", Concat({head2G, Bytes(12, 0)}), SInvalidChunkLength},
      {"length 0xFFFFFFFF", Concat({headAllOnes, Bytes(12, 0)}), SInvalidChunkLength},
      {"length 0x7FFFFFFF in 20 bytes", Concat({headMax, Bytes(12, 0)}), SChunkExceedsStream},
      {"inside the data", Bytes(text.begin(), text.begin() + 8 + 39), SChunkExceedsStream},
      {"before the CRC", Bytes(text.begin(), text.end() - 4), SChunkCRCTruncated},
      {"inside the CRC", Bytes(text.begin(), text.end() - 1), SChunkCRCTruncated},
      {"a data bit flipped", flippedData, SCRCCheckFailed},
      {"a type bit flipped", flippedType, SCRCCheckFailed},
      {"a CRC bit flipped", flippedCRC, SCRCCheckFailed},
  };
  for (const Case& c : cases) {
    auto stream = MakeSource(GetParam(), c.bytes);
    TChunkBuffer chunk;
    EXPECT_EQ(LoadFailure(*stream, chunk), c.message) << c.what;
    // A lying length costs at most one growth block, and nothing when the size is known.
    EXPECT_LE(chunk.Capacity, GetParam() == Source::Memory ? 40u : 1u << 20) << c.what;
  }
}

TEST(ChunkLoading, LengthAboveLimitFailsRightAfterTheHead) {
  TMemoryStream stream;
  Fill(stream, {0x80, 0, 0, 0, 'I', 'D', 'A', 'T', 1, 2, 3, 4, 5, 6, 7, 8});
  TChunkBuffer chunk;
  EXPECT_EQ(LoadFailure(stream, chunk), SInvalidChunkLength);
  // Only length and type were consumed; the eight bytes after them stay unread.
  EXPECT_EQ(stream.Position(), 8);
  EXPECT_EQ(chunk.Capacity, 0u);
  // The type is set before the length is judged, so after this failure a caller can still tell
  // which chunk was at fault.
  EXPECT_EQ(chunk.TypeIndex, ckIDAT);
}

TEST(ChunkLoading, FailureKeepsTheStorageHeld) {
  const Bytes file =
      Concat({MakeChunk("tEXt", RandomBytes(500, 7)), MakeChunk("zTXt", RandomBytes(900, 8))});
  TMemoryStream stream;
  // Dropping one byte leaves the second chunk's 900 data bytes whole and its CRC one byte short,
  // so the load fails only after storage has grown from 500 to 900.
  Fill(stream, Bytes(file.begin(), file.end() - 1));
  TChunkBuffer chunk;
  LoadChunk(stream, chunk);
  const std::uint8_t* storage = chunk.Data.get();
  EXPECT_EQ(LoadFailure(stream, chunk), SChunkCRCTruncated);
  EXPECT_EQ(chunk.Capacity, 900u);  // the second chunk's storage was taken and stays
  EXPECT_NE(chunk.Data.get(), storage);
}

TEST_P(LoadChunkFrom, AppendsIDATDataToTheCompressedStream) {
  // b is longer than 1 MiB, so from a pipe it cannot arrive within a single growth block of that
  // size.
  const Bytes a = RandomBytes(8192, 9), b = RandomBytes(1500000, 10), note = RandomBytes(20, 11);
  const Bytes file = Concat({MakeChunk("IDAT", a), MakeChunk("tEXt", note), MakeChunk("IDAT", {}),
                             MakeChunk("IDAT", b), MakeChunk("IEND", {})});
  auto stream = MakeSource(GetParam(), file);
  TChunkBuffer chunk;
  TMemoryStream idat;
  const TChunkKind expected[] = {ckIDAT, cktEXt, ckIDAT, ckIDAT, ckIEND};
  for (TChunkKind kind : expected) {
    // With a third argument, IDAT data go to that stream and other chunks still go to the buffer.
    // The empty IDAT adds nothing, so the stream ends up holding a followed directly by b.
    LoadChunk(*stream, chunk, &idat);
    EXPECT_EQ(chunk.TypeIndex, kind);
  }
  EXPECT_EQ(chunk.Capacity, note.size());  // IDAT data never passed through the buffer
  const Bytes joined = Concat({a, b});
  ASSERT_EQ(idat.Size(), static_cast<std::int64_t>(joined.size()));
  // The position stays at the end so that the next IDAT appends. Whoever inflates the data must
  // rewind first, as the tests below do.
  EXPECT_EQ(idat.Position(), idat.Size());
  EXPECT_TRUE(std::equal(joined.begin(), joined.end(), idat.Memory()));
}

TEST_P(LoadChunkFrom, AppendedIDATIsStillChecked) {
  const Bytes data = RandomBytes(3000, 12);
  Bytes damaged = MakeChunk("IDAT", data);
  // Byte 100 of the chunk is data byte 92.
  damaged[100] ^= 0x04;
  const Bytes good = MakeChunk("IDAT", data);
  struct Case {
    Bytes bytes;
    const char* message;
    // Data are appended before the CRC can be checked, so a failed load may leave unverified bytes
    // behind. After an exception the collected stream must not be taken as good.
    std::int64_t keptAtMost;  // bytes of the failed chunk left in the compressed stream
  };
  const Case cases[] = {
      {damaged, SCRCCheckFailed, 3000},
      {Bytes(good.begin(), good.begin() + 1008), SChunkExceedsStream, 1000},
      {Bytes(good.begin(), good.end() - 2), SChunkCRCTruncated, 3000},
  };
  for (const Case& c : cases) {
    auto stream = MakeSource(GetParam(), c.bytes);
    TChunkBuffer chunk;
    TMemoryStream idat;
    std::string message = "(no failure)";
    // LoadFailure cannot be used here, since it loads without a compressed stream.
    try {
      LoadChunk(*stream, chunk, &idat);
    } catch (const PNGImageException& e) {
      message = e.Message();
    }
    EXPECT_EQ(message, c.message);
    EXPECT_LE(idat.Size(), c.keptAtMost);
    EXPECT_EQ(chunk.Capacity, 0u);
  }
}

// libpng writes a PNG in many IDAT chunks with ancillary chunks between; our
// chunk loop must walk it to IEND and give back libpng's zlib stream whole.
TEST(ChunkLoading, WalksAPNGWrittenByLibpng) {
  constexpr int W = 97, H = 61;
  // Random pixels hardly compress: the 5917 bytes stay far above the 512-byte buffer, so the image
  // data spread over several IDAT chunks, as the count below requires.
  const Bytes pixels = RandomBytes(W * H, 13);
  testkit::TLibpngImage image = testkit::EightBitImage(W, H, PNG_COLOR_TYPE_GRAY, pixels);
  // Without filtering, each inflated row is a zero filter byte followed by the raw pixels and can
  // be compared directly.
  image.Filters = PNG_FILTER_NONE;
  image.Texts = {{"Comment", "between the chunks"}};
  image.CompressionBufferSize = 512;
  Bytes file;
  ASSERT_TRUE(testkit::EncodeWithLibpng(image, &file));

  ASSERT_TRUE(std::equal(PNGSignature, PNGSignature + 8, file.begin()));
  TMemoryStream stream;
  Fill(stream, file);
  // LoadChunk expects a chunk head at the current position, so the 8 signature bytes are skipped.
  stream.SetPosition(8);
  TChunkBuffer chunk;
  TMemoryStream idat;
  int idatChunks = 0;
  // The loop must stop at IEND itself: one more load at the end of the stream would throw
  // SChunkHeadTruncated. A missing IEND ends the walk the same way.
  do {
    LoadChunk(stream, chunk, &idat);
    idatChunks += chunk.TypeIndex == ckIDAT;
  } while (chunk.TypeIndex != ckIEND);
  EXPECT_EQ(stream.Position(), stream.Size());
  EXPECT_GT(idatChunks, 1);

  idat.SetPosition(0);
  Tdecompressionstream inflater(&idat);
  Bytes row(W + 1);
  for (int y = 0; y < H; ++y) {
    // 98 bytes per row: one filter byte and 97 pixels.
    ASSERT_EQ(inflater.Read(row.data(), W + 1), W + 1);
    EXPECT_EQ(row[0], 0);
    EXPECT_TRUE(std::equal(row.begin() + 1, row.end(), pixels.begin() + y * W)) << y;
  }
}

// Every file of the conformance suite: the chunk loop reaches IEND, and the
// collected IDAT data form one complete zlib stream; the files whose CRCs were
// damaged on purpose fail on them.
TEST(ChunkLoading, WalksTheConformanceSuite) {
  const std::filesystem::path dir = testkit::SharedData("pngsuite");
  if (testkit::SharedDataAbsent(dir)) GTEST_SKIP() << "no suite at " << dir;
  struct Expected {
    const char* file;
    const char* walk;     // failure of the chunk loop
    const char* inflate;  // failure of inflating the IDAT data
  };
  // At most one stage is expected to fail per file; nullptr means that the stage passes or is
  // never reached.
  const Expected special[] = {
      {"xcsn0g01.png", SCRCCheckFailed, nullptr},
      {"xhdn0g08.png", SCRCCheckFailed, nullptr},
      {"xdtn0g01.png", nullptr, "buffer error"},
  };
  int walked = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (entry.path().extension() != ".png") continue;
    const Expected* expected = nullptr;
    // Keeps an earlier match when later names differ; the names are distinct, so at most one entry
    // fits.
    for (const Expected& e : special) expected = name == e.file ? &e : expected;
    if (name[0] == 'x' && expected == nullptr) continue;  // signature and header faults

    // Read through a shared open: on Windows a file stream is exclusive and
    // other tests read the suite at the same time.
    TMemoryStream file;
    Fill(file, testkit::ReadFileBytes(entry.path()));
    std::uint8_t signature[8];
    file.ReadExactly(signature, 8);
    ASSERT_TRUE(std::equal(signature, signature + 8, PNGSignature)) << name;
    TChunkBuffer chunk;
    TMemoryStream idat;
    std::string failure;
    try {
      do LoadChunk(file, chunk, &idat);
      while (chunk.TypeIndex != ckIEND);
      idat.SetPosition(0);
      Tdecompressionstream inflater(&idat);
      std::uint8_t sink[4096];
      // A short read marks the end of the data. If the size is a multiple of 4096, one further
      // read returns less and ends the loop. AtEnd then tells a finished zlib stream from one that
      // merely stopped.
      while (inflater.Read(sink, sizeof sink) == static_cast<std::int32_t>(sizeof sink)) {
      }
      EXPECT_TRUE(inflater.AtEnd()) << name;
    } catch (const Exception& e) {
      // The base class is caught because the failure may come from the chunk loop or from the
      // inflater. An empty text means that both stages passed.
      failure = e.Message();
    }
    // A walk failure takes precedence, because the exception skips inflation altogether.
    const char* wanted = expected == nullptr         ? nullptr
                         : expected->walk != nullptr ? expected->walk
                                                     : expected->inflate;
    EXPECT_EQ(failure, wanted == nullptr ? "" : wanted) << name;
    ++walked;
  }
  // Without this, a directory holding no suitable files would pass with nothing checked.
  EXPECT_GT(walked, 0);
}

}  // namespace
