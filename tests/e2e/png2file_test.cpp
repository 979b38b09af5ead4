// png2file as a user sees it: standard output, exit status, files afterwards.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "e2e/PngKit.h"
#include "e2e/Report.h"
#include "e2e/Support.h"

namespace {

const std::string File2png = ZO_FILE2PNG;
const std::string Png2file = ZO_PNG2FILE;


class Png2fileTest : public ::testing::Test {
 protected:
  TempDir dir;
  TRunResult Run(const std::vector<std::string>& args) { return RunTool(Png2file, args, dir.Path()); }
  // An 8-bit indexed 1 x 2 picture whose image data is the given raw rows.
  static std::string Indexed(const std::string& raw, const std::string& extra = "") {
    return pngkit::Signature() + pngkit::Header(1, 2, 8, 3) +
           pngkit::Chunk("PLTE", std::string(6, '\x10')) + extra +
           pngkit::Chunk("IDAT", pngkit::Zlib(raw)) + pngkit::End();
  }
};

TEST_F(Png2fileTest, FilesComeBackByteForByte) {
  for (std::size_t n : {1u, 2u, 3u, 7u, 64u, 101u, 256u, 1023u, 4096u, 65521u, (1u << 20) + 3u}) {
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

TEST_F(Png2fileTest, GreyLevelsAreNumberedInDecodingOrder) {
  const std::string png = pngkit::Encode(2, 2, PNG_FORMAT_GRAY, {200, 100, 100, 50});
  ASSERT_TRUE(WriteFile(dir.File("g.png"), png));
  ASSERT_EQ(Run({"g.png", "out"}).Status, 0);
  EXPECT_EQ(ReadFile(dir.File("out")), std::string("\0\1\1\2", 4));
}

TEST_F(Png2fileTest, ColourNumbersWrapModulo256) {
  // 257 distinct colours in one row: the 257th gets index 256, written as 0.
  std::vector<std::uint8_t> rgb;
  for (int i = 0; i < 257; ++i) {
    rgb.insert(rgb.end(), {static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i >> 8), 7});
  }
  ASSERT_TRUE(WriteFile(dir.File("c.png"), pngkit::Encode(257, 1, PNG_FORMAT_RGB, rgb)));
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
  ASSERT_EQ(Run({"p.png", "p.png"}).Status, 0);
  EXPECT_TRUE(ReadFile(dir.File("p.png")) == bytes);
}

TEST_F(Png2fileTest, ExistingOutputIsReplaced) {
  ASSERT_TRUE(WriteFile(dir.File("in"), "abcd"));
  ASSERT_EQ(RunTool(File2png, {"in", "p.png"}, dir.Path()).Status, 0);
  ASSERT_TRUE(WriteFile(dir.File("out"), RandomBytes(10000, 1)));
  ASSERT_EQ(Run({"p.png", "out"}).Status, 0);
  EXPECT_EQ(ReadFile(dir.File("out")), "abcd");
}

TEST_F(Png2fileTest, MissingArgumentsAndFolders) {
  std::filesystem::create_directory(dir.File("folder"));
  ExpectReport(Run({}), "ZoImageException : File \"\" does not exist");
  ExpectReport(Run({"missing.png", "out"}), "ZoImageException : File \"missing.png\" does not exist");
  ExpectReport(Run({"folder", "out"}), "ZoImageException : File \"folder\" does not exist");
  EXPECT_FALSE(Exists(dir.File("out")));

  ASSERT_TRUE(WriteFile(dir.File("in"), "abcd"));
  ASSERT_EQ(RunTool(File2png, {"in", "p.png"}, dir.Path()).Status, 0);
  ExpectReport(Run({"p.png"}), "EFCreateError : Unable to create file \"\"");
  ExpectReport(Run({"p.png", "folder"}), "EFCreateError : Unable to create file \"folder\"");
}

// Every way a PNG can fail to load: the report, and no output, an existing
// output left untouched.
TEST_F(Png2fileTest, BrokenPngsFailWithoutOutput) {
  const std::string good = Indexed(std::string("\0\1\0\0", 4));
  std::string badCrc = good;
  badCrc[good.find("PLTE") + 5] ^= 1;
  std::string cut = good.substr(0, good.find("IDAT") + 10);
  const std::string deflated = pngkit::Zlib(std::string("\0\1\0\0", 4));
  std::string damaged = deflated;
  damaged[2] = '\xFF';
  const std::string sig = pngkit::Signature();
  const std::string empty1x0 = sig + pngkit::Header(1, 0, 8, 3) + pngkit::End();
  struct Case {
    const char* name;
    std::string png;
    std::string report;
  };
  const Case cases[] = {
      {"text", "not a picture at all", "ZoImageException : Wrong image format"},
      {"1x0", empty1x0, "ZoImageException : Wrong image format"},
      {"interlace2", sig + pngkit::Header(1, 2, 8, 3, 2) + pngkit::End(),
       "ZoImageException : Wrong image format"},
      {"crc", badCrc, "PNGImageException : CRC check failed"},
      {"cut", cut, "PNGImageException : Chunk length exceeds stream length"},
      {"critical", Indexed(std::string("\0\1\0\0", 4), pngkit::Chunk("ABCD", "x")),
       "PNGImageException : Critical chunk ABCD not recognized"},
      {"ihdr2", Indexed(std::string("\0\1\0\0", 4), pngkit::Header(1, 2, 8, 3)),
       "PNGImageException : Second IHDR chunk found"},
      {"plte", Indexed(std::string("\0\1\0\0", 4), pngkit::Chunk("PLTE", "xy")),
       "PNGImageException : Impossible length for PLTE-chunk"},
      {"trns", Indexed(std::string("\0\1\0\0", 4), pngkit::Chunk("tRNS", "abc")),
       "PNGImageException : To much alpha values for palette"},
      {"index", Indexed(std::string("\0\2\0\0", 4)),
       "ZoImageException : Invalid palette index 2"},
      {"nodata", sig + pngkit::Header(1, 2, 8, 3) + pngkit::Chunk("PLTE", "abc") + pngkit::End(),
       "Edecompressionerror : buffer error"},
      {"inflate", sig + pngkit::Header(1, 2, 8, 3) + pngkit::Chunk("PLTE", "abc") +
                      pngkit::Chunk("IDAT", damaged) + pngkit::End(),
       "Edecompressionerror : data error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(WriteFile(dir.File("bad.png"), c.png));
    ExpectReport(Run({"bad.png", "out"}), c.report);
    EXPECT_FALSE(Exists(dir.File("out")));
    ASSERT_TRUE(WriteFile(dir.File("keep"), "old"));
    ExpectReport(Run({"bad.png", "keep"}), c.report);
    EXPECT_EQ(ReadFile(dir.File("keep")), "old");
  }
}

TEST_F(Png2fileTest, FullDeviceIsAStreamWriteError) {
  if (!Exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  ASSERT_TRUE(WriteFile(dir.File("in"), RandomBytes(70000, 4)));
  ASSERT_EQ(RunTool(File2png, {"in", "p.png"}, dir.Path()).Status, 0);
  ExpectReport(Run({"p.png", "/dev/full"}), "EWriteError : Stream write error");
}

}  // namespace
