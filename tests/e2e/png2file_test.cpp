// png2file as a user sees it: standard output, exit status, files afterwards.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "kit/Libpng.h"
#include "kit/PngFiles.h"
#include "kit/Zlib.h"
#include "support/Report.h"
#include "support/Support.h"

namespace {

using testkit::Bytes;
using testkit::TPngBuilder;

// Runs png2file as a child process on PNGs and checks the files, output and status it leaves. The
// fixture gives each test a temporary folder that is also the working folder of the runs, so tests
// name files relatively. Round trips take their PNG from file2png; pictures with chosen pixels
// come from libpng, and broken ones are put together chunk by chunk. A PNG has to be in the folder
// before Run is called, and the output is read back only after the process has ended.
const std::string File2png = ZO_FILE2PNG;
const std::string Png2file = ZO_PNG2FILE;

class Png2fileTest : public ::testing::Test {
 protected:
  TempDir dir;
  TRunResult Run(const std::vector<std::string>& args) {
    return RunTool(Png2file, args, dir.Path());
  }
  // An 8-bit indexed 1 x 2 picture whose image data is the given raw rows.
  static std::string Indexed(const Bytes& raw, const Bytes& extra = {}) {
    return TPngBuilder()
        .Header(1, 2, 8, 3)
        .Palette(Bytes(6, 0x10))
        .Raw(extra)
        .Scanlines(raw)
        .End()
        .Text();
  }
  // png2file of png fails with report, writes no new output and leaves an
  // old one as it was.
  void ExpectFailsWithoutOutput(const std::string& png, const std::string& report) {
    ExpectReport(Run({png, "out"}), report);
    EXPECT_FALSE(Exists(dir.File("out")));
    ASSERT_TRUE(WriteFile(dir.File("keep"), "old"));
    ExpectReport(Run({png, "keep"}), report);
    EXPECT_EQ(ReadFile(dir.File("keep")), "old");
  }
  // One chunk alone, for the middle of a file.
  static Bytes Lone(const std::string& type, const std::string& data) {
    return TPngBuilder().NoSignature().Chunk(type, testkit::ToBytes(data));
  }
};

TEST_F(Png2fileTest, FilesComeBackByteForByte) {
  // The largest is written in several bands, each beside the next one's transposition.
  for (std::size_t n :
       {1u, 2u, 3u, 7u, 64u, 101u, 256u, 1023u, 4096u, 65521u, (1u << 20) + 3u, 3600u * 3600u}) {
    const std::string bytes = RandomBytes(n, static_cast<unsigned>(n) + 11);
    ASSERT_TRUE(WriteFile(dir.File("in"), bytes));
    ASSERT_EQ(RunTool(File2png, {"in", "p.png"}, dir.Path()).Status, 0);
    const TRunResult r = Run({"p.png", "back"});
    ASSERT_EQ(r.Status, 0) << r.Out;
    EXPECT_EQ(r.Out, "");
    EXPECT_EQ(r.Err, "");
    EXPECT_TRUE(ReadFile(dir.File("back")) == bytes) << "n = " << n;
  }
}

// Numbers follow first appearance, not brightness: 200 becomes 0, 100 becomes 1 both times, and 50
// becomes 2.
TEST_F(Png2fileTest, GreyLevelsAreNumberedInDecodingOrder) {
  Bytes png;
  ASSERT_TRUE(testkit::EncodeWithLibpng(
      testkit::EightBitImage(2, 2, PNG_COLOR_TYPE_GRAY, {200, 100, 100, 50}), &png));
  ASSERT_TRUE(WriteFile(dir.File("g.png"), testkit::Text(png)));
  ASSERT_EQ(Run({"g.png", "out"}).Status, 0);
  // The explicit length is needed because the expected text begins with a NUL, which would
  // otherwise end it.
  EXPECT_EQ(ReadFile(dir.File("out")), std::string("\0\1\1\2", 4));
}

TEST_F(Png2fileTest, ColourNumbersWrapModulo256) {
  // 257 distinct colours in one row: the 257th gets index 256, written as 0.
  std::vector<std::uint8_t> rgb;
  for (int i = 0; i < 257; ++i) {
    // The high bits of i go into green, so colour 256 is (0, 1, 7) and stays distinct from colour
    // 0, which is (0, 0, 7).
    rgb.insert(rgb.end(), {static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i >> 8), 7});
  }
  Bytes png;
  ASSERT_TRUE(
      testkit::EncodeWithLibpng(testkit::EightBitImage(257, 1, PNG_COLOR_TYPE_RGB, rgb), &png));
  ASSERT_TRUE(WriteFile(dir.File("c.png"), testkit::Text(png)));
  ASSERT_EQ(Run({"c.png", "out"}).Status, 0);
  const std::string out = ReadFile(dir.File("out"));
  ASSERT_EQ(out.size(), 257u);
  EXPECT_EQ(static_cast<std::uint8_t>(out[255]), 255);
  EXPECT_EQ(out[256], '\0');
}

TEST_F(Png2fileTest, SamePathReplacesThePngByItsBytes) {
  const std::string bytes = RandomBytes(3000, 5);
  ASSERT_TRUE(WriteFile(dir.File("in"), bytes));
  ASSERT_EQ(RunTool(File2png, {"in", "p.png"}, dir.Path()).Status, 0);
  // This works only if the PNG has been read before the output replaces it.
  ASSERT_EQ(Run({"p.png", "p.png"}).Status, 0);
  EXPECT_TRUE(ReadFile(dir.File("p.png")) == bytes);
}

TEST_F(Png2fileTest, ExistingOutputIsReplaced) {
  // Small, and large enough for the output to be made beside the first band's transposition.
  for (const std::string& bytes : {std::string("abcd"), RandomBytes(3600u * 3600u, 2)}) {
    ASSERT_TRUE(WriteFile(dir.File("in"), bytes));
    ASSERT_EQ(RunTool(File2png, {"in", "p.png"}, dir.Path()).Status, 0);
    ASSERT_TRUE(WriteFile(dir.File("out"), RandomBytes(20u << 20, 1)));
    ASSERT_EQ(Run({"p.png", "out"}).Status, 0);
    EXPECT_TRUE(ReadFile(dir.File("out")) == bytes);
  }
}

TEST_F(Png2fileTest, MissingArgumentsAndFolders) {
  std::filesystem::create_directory(dir.File("folder"));
  ExpectReport(Run({}), "ZoImageException : File \"\" does not exist");
  ExpectReport(Run({"missing.png", "out"}),
               "ZoImageException : File \"missing.png\" does not exist");
  ExpectReport(Run({"folder", "out"}), "ZoImageException : File \"folder\" does not exist");
  EXPECT_FALSE(Exists(dir.File("out")));

  for (const std::string& bytes : {std::string("abcd"), RandomBytes(3600u * 3600u, 3)}) {
    ASSERT_TRUE(WriteFile(dir.File("in"), bytes));
    ASSERT_EQ(RunTool(File2png, {"in", "p.png"}, dir.Path()).Status, 0);
    ExpectReport(Run({"p.png"}), "EFCreateError : Unable to create file \"\"");
    ExpectReport(Run({"p.png", "folder"}), "EFCreateError : Unable to create file \"folder\"");
  }
}

// Every way a PNG can fail to load: the report, and no output, an existing
// output left untouched.
TEST_F(Png2fileTest, BrokenPngsFailWithoutOutput) {
  const Bytes rows = {0, 1, 0, 0};
  const std::string good = Indexed(rows);
  std::string badCrc = good;
  badCrc[good.find("PLTE") + 5] ^= 1;
  std::string cut = good.substr(0, good.find("IDAT") + 10);
  Bytes damaged = testkit::Deflate(rows);
  damaged[2] = 0xFF;
  const std::string empty1x0 = TPngBuilder().Header(1, 0, 8, 3).End().Text();
  // Large enough that the run's workers start before the last pixel fails.
  constexpr std::uint32_t Side = 4096;
  Bytes zeros(std::size_t{Side + 1} * Side, 0);
  zeros.back() = 1;
  const std::string lateIndex =
      TPngBuilder().Header(Side, Side, 8, 3).Palette({'a', 'b', 'c'}).Scanlines(zeros).End().Text();
  struct Case {
    const char* name;
    std::string png;
    std::string report;
  };
  const Case cases[] = {
      {"text", "not a picture at all", "ZoImageException : Wrong image format"},
      {"1x0", empty1x0, "ZoImageException : Wrong image format"},
      {"interlace2", TPngBuilder().Header(1, 2, 8, 3, 2).End().Text(),
       "ZoImageException : Wrong image format"},
      {"crc", badCrc, "PNGImageException : CRC check failed"},
      {"cut", cut, "PNGImageException : Chunk length exceeds stream length"},
      {"critical", Indexed(rows, Lone("ABCD", "x")),
       "PNGImageException : Critical chunk ABCD not recognized"},
      {"ihdr2", Indexed(rows, TPngBuilder().NoSignature().Header(1, 2, 8, 3)),
       "PNGImageException : Second IHDR chunk found"},
      {"plte", Indexed(rows, Lone("PLTE", "xy")),
       "PNGImageException : Impossible length for PLTE-chunk"},
      {"trns", Indexed(rows, Lone("tRNS", "abc")),
       "PNGImageException : To much alpha values for palette"},
      {"index", Indexed({0, 2, 0, 0}), "ZoImageException : Invalid palette index 2"},
      {"late index", lateIndex, "ZoImageException : Invalid palette index 1"},
      {"nodata", TPngBuilder().Header(1, 2, 8, 3).Palette({'a', 'b', 'c'}).End().Text(),
       "Edecompressionerror : buffer error"},
      {"inflate",
       TPngBuilder()
           .Header(1, 2, 8, 3)
           .Palette({'a', 'b', 'c'})
           .Chunk("IDAT", damaged)
           .End()
           .Text(),
       "Edecompressionerror : data error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(WriteFile(dir.File("bad.png"), c.png));
    ExpectFailsWithoutOutput("bad.png", c.report);
  }
}

// A PNG of stored rows is taken where its rows lie in the file; whatever is
// wrong with one fails as the reader fails it, and one with a doubt (a
// filter, IDAT chunks cut anywhere) comes back as the reader gives it.
TEST_F(Png2fileTest, PngsOfStoredRowsFailAndComeBackAsTheReaderHasThem) {
  constexpr std::uint32_t Side = 2048;  // large enough for the rows to be taken in place
  const std::string bytes = RandomBytes(std::size_t{Side} * Side, 21);
  ASSERT_TRUE(WriteFile(dir.File("in"), bytes));
  ASSERT_EQ(RunTool(File2png, {"in", "p.png"}, dir.Path()).Status, 0);
  const testkit::TStoredPng stored(testkit::ReadFileBytes(dir.File("p.png")));
  ASSERT_GT(stored.Blocks.size(), 3u);
  auto row = [&](std::uint32_t y) { return std::uint64_t{y} * (Side + 1); };

  struct Case {
    const char* name;
    Bytes png;
    std::string report;  // empty: comes back as expected
  };
  std::vector<Case> cases;
  auto edited = [&](const char* name, const std::string& report, auto edit) {
    testkit::TStoredPng png = stored;
    edit(png);
    cases.push_back({name, png.File, report});
  };
  edited("late crc", "PNGImageException : CRC check failed",
         [](testkit::TStoredPng& p) { p.File[p.Idat + p.IdatLength - 9] ^= 1; });
  edited("iend crc", "PNGImageException : CRC check failed",
         [](testkit::TStoredPng& p) { p.File.back() ^= 1; });
  edited("complement", "Edecompressionerror : data error", [](testkit::TStoredPng& p) {
    p.File[p.Blocks[p.Blocks.size() - 2].Head + 3] ^= 1;
    p.Seal(false);
  });
  edited("adler", "Edecompressionerror : data error", [](testkit::TStoredPng& p) {
    p.File[p.Idat + p.IdatLength - 1] ^= 1;
    p.Seal(false);
  });
  edited("filter", "PNGImageException : Invalid filter type 5", [&](testkit::TStoredPng& p) {
    p.File[p.At(row(Side - 2))] = 5;
    p.Seal();
  });
  edited("cut", "PNGImageException : Chunk length exceeds stream length",
         [](testkit::TStoredPng& p) { p.File.resize(p.Idat + p.IdatLength / 2); });
  edited("short idat", "Edecompressionerror : buffer error", [](testkit::TStoredPng& p) {
    // The first half of the image data alone, in a chunk of its own.
    testkit::TStoredPng half = p;
    half.IdatLength = p.IdatLength / 2;
    testkit::SetBig32(&half.File[half.Idat - 8], half.IdatLength);
    half.File.erase(half.File.begin() + static_cast<std::ptrdiff_t>(half.Idat + half.IdatLength),
                    half.File.end() - 16);
    half.Seal(false);
    p.File = half.File;
  });
  // Row 3 filtered by the row above: its bytes are the sums.
  std::string upFiltered = bytes;
  edited("up filter", "", [&](testkit::TStoredPng& p) {
    p.File[p.At(row(3))] = 2;
    p.Seal();
  });
  for (std::uint32_t x = 0; x < Side; ++x) {
    char& byte = upFiltered[std::size_t{x} * Side + 3];
    byte = static_cast<char>(byte + upFiltered[std::size_t{x} * Side + 2]);
  }
  cases.push_back({"as made", stored.File, ""});
  cases.push_back({"chunks", stored.Rechunked(70001), ""});
  cases.push_back({"tiny chunks", stored.Rechunked(1000), ""});

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(WriteFile(dir.File("s.png"), testkit::Text(c.png)));
    if (c.report.empty()) {
      const TRunResult r = Run({"s.png", "back"});
      ASSERT_EQ(r.Status, 0) << r.Out;
      EXPECT_EQ(r.Out, "");
      EXPECT_EQ(r.Err, "");
      const std::string& expected = std::string(c.name) == "up filter" ? upFiltered : bytes;
      EXPECT_TRUE(ReadFile(dir.File("back")) == expected);
      continue;
    }
    ExpectFailsWithoutOutput("s.png", c.report);
  }
}

TEST_F(Png2fileTest, OutputThatRefusesWritesIsAStreamWriteError) {
  // Small, and written in several bands.
  for (const std::size_t n : {std::size_t{70000}, std::size_t{3600} * 3600}) {
    // One for each run: on Windows it is a pipe that serves one writer.
    TRefusingOutput refusing;
    std::string why;
    if (!refusing.Available(&why)) GTEST_SKIP() << why;
    ASSERT_TRUE(WriteFile(dir.File("in"), RandomBytes(n, 4)));
    ASSERT_EQ(RunTool(File2png, {"in", "p.png"}, dir.Path()).Status, 0);
    ExpectReport(Run({"p.png", refusing.Path()}), "EWriteError : Stream write error");
  }
}

}  // namespace
