// file2png as a user sees it: standard output, exit status, files afterwards.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "kit/Libpng.h"
#include "kit/PngFiles.h"
#include "support/Report.h"
#include "support/Support.h"

namespace {

// Runs the packer as a separate process inside the temporary folder of the test, then judges it by
// exit status, printed output and the files left behind. Successful pictures go back to bytes
// through libpng: GreyLevels yields the rows and ColumnBytes reorders them by column, the order in
// which the packer lays its bytes down. Failing runs must match an exact report and leave neither
// a new output nor a changed old file.
const std::string File2png = ZO_FILE2PNG;

// The 8-bit grey levels libpng finds in a PNG, row by row; empty when libpng
// refuses the file or a pixel is not an 8-bit grey.
std::string GreyLevels(const std::string& png, std::uint32_t* width, std::uint32_t* height) {
  testkit::TLibpngDecoded d;
  if (!testkit::DecodeExpanded(testkit::ToBytes(png), &d)) return {};
  std::string levels;
  for (const TZoColor& c : d.Colors) {
    // A channel here has 16 bits, and an 8-bit level v widens to v * 257. So 0x4242 is level 0x42,
    // while 0x4243 leaves a remainder and makes the whole picture count as no grey.
    if (c.red != c.green || c.red != c.blue || c.red % 257 != 0) return {};
    levels += static_cast<char>(c.red / 257);
  }
  *width = d.Width;
  *height = d.Height;
  return levels;
}

// The bytes libpng finds in a PNG, taken column by column.
std::string ColumnBytes(const std::string& png) {
  std::uint32_t w = 0, h = 0;
  const std::string grey = GreyLevels(png, &w, &h);
  std::string bytes;
  // After a refusal w and h still hold zero, because GreyLevels sets them only on success.
  if (grey.empty()) return bytes;
  for (std::uint32_t x = 0; x < w; ++x) {
    // The levels lie row by row, so the column walk jumps by w. For the 3 x 2 levels "acebdf" it
    // visits indices 0, 3, 1, 4, 2, 5 and yields "abcdef".
    for (std::uint32_t y = 0; y < h; ++y) bytes += grey[y * w + x];
  }
  return bytes;
}

void MakeSparse(const std::string& path, std::int64_t size) {
  WriteFile(path, "");
  // Growing the file by its size alone makes the new part read as zeros, so on file systems with
  // sparse files even 4 GiB takes hardly any time or disk space.
  std::filesystem::resize_file(path, static_cast<std::uintmax_t>(size));
}

class File2pngTest : public ::testing::Test {
 protected:
  TempDir dir;
  TRunResult Run(const std::vector<std::string>& args) {
    return RunTool(File2png, args, dir.Path());
  }
  std::size_t Entries() const {
    // Counts direct children only, files and folders alike; the iterator leaves out "." and "..".
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(dir.Path()),
                                                  std::filesystem::directory_iterator()));
  }
};

TEST_F(File2pngTest, PacksFilesThatLibpngDecodesBackToTheBytes) {
  for (std::size_t n :
       {1u, 2u, 3u, 5u, 6u, 97u, 100u, 110u, 256u, 257u, 1000u, 4096u, 65537u, (3u << 20) + 1u}) {
    const std::string bytes = RandomBytes(n, static_cast<unsigned>(n));
    ASSERT_TRUE(WriteFile(dir.File("in"), bytes));
    const TRunResult r = Run({"in", "out.png"});
    ASSERT_EQ(r.Status, 0) << r.Out;
    EXPECT_EQ(r.Out, "");
    EXPECT_EQ(r.Err, "");
    // Comparing inside EXPECT_TRUE keeps up to 3 MiB of binary data out of a failure message,
    // which EXPECT_EQ would print.
    EXPECT_TRUE(ColumnBytes(ReadFile(dir.File("out.png"))) == bytes) << "n = " << n;
  }
}

TEST_F(File2pngTest, SixBytesMakeAThreeByTwoPicture) {
  ASSERT_TRUE(WriteFile(dir.File("in"), "abcdef"));
  ASSERT_EQ(Run({"in", "out.png"}).Status, 0);
  std::uint32_t w = 0, h = 0;
  const std::string grey = GreyLevels(ReadFile(dir.File("out.png")), &w, &h);
  EXPECT_EQ(w, 3u);
  EXPECT_EQ(h, 2u);
  // The columns are "ab", "cd" and "ef", so the rows read "ace" and "bdf".
  EXPECT_EQ(grey, "acebdf");
}

TEST_F(File2pngTest, EmptyInputGivesOneByZeroPicture) {
  ASSERT_TRUE(WriteFile(dir.File("empty"), ""));
  const TRunResult r = Run({"empty", "out.png"});
  ASSERT_EQ(r.Status, 0) << r.Out;
  const std::string png = ReadFile(dir.File("out.png"));
  // PNG allows no height of zero and libpng refuses such a file, so the bytes are compared
  // directly. The first 33 are the signature (8) and the IHDR chunk (4 + 4 + 13 + 4); the last 12
  // are the empty IEND chunk.
  EXPECT_EQ(png.substr(0, 33), testkit::TPngBuilder().Header(1, 0, 8, 3).Text());
  EXPECT_NE(png.find("PLTE"), std::string::npos);
  EXPECT_EQ(png.substr(png.size() - 12), testkit::TPngBuilder().NoSignature().End().Text());
}

TEST_F(File2pngTest, ReplacesAnExistingOutput) {
  ASSERT_TRUE(WriteFile(dir.File("in"), "xyz"));
  ASSERT_TRUE(WriteFile(dir.File("out.png"), RandomBytes(100000, 3)));
  ASSERT_EQ(Run({"in", "out.png"}).Status, 0);
  EXPECT_EQ(ColumnBytes(ReadFile(dir.File("out.png"))), "xyz");
}

TEST_F(File2pngTest, InputThatCannotBeOpenedCreatesNothing) {
  std::filesystem::create_directory(dir.File("folder"));
  struct Case {
    std::vector<std::string> args;
    std::string report;
  };
  // Without arguments both names are empty, and the report is about the input: it is opened before
  // the output is tried.
  const Case cases[] = {
      {{}, "EFOpenError : Unable to open file \"\""},
      {{"missing", "out.png"}, "EFOpenError : Unable to open file \"missing\""},
      {{"folder", "out.png"}, "EFOpenError : Unable to open file \"folder\""},
  };
  for (const Case& c : cases) {
    ExpectReport(Run(c.args), c.report);
    EXPECT_FALSE(Exists(dir.File("out.png")));
  }
  // Only "folder" itself may remain, so a stray file under any other name would show up too.
  EXPECT_EQ(Entries(), 1u);
}

TEST_F(File2pngTest, OutputThatCannotBeCreatedIsACreateError) {
  ASSERT_TRUE(WriteFile(dir.File("in"), "payload"));
  std::filesystem::create_directory(dir.File("folder"));
  ExpectReport(Run({"in"}), "EFCreateError : Unable to create file \"\"");
  ExpectReport(Run({"in", "folder"}), "EFCreateError : Unable to create file \"folder\"");
  ExpectReport(Run({"in", "no/such/dir.png"}),
               "EFCreateError : Unable to create file \"no/such/dir.png\"");
  EXPECT_EQ(ReadFile(dir.File("in")), "payload");
  // These are "in" and "folder": no leftover file, and no folder "no" made on the way to the
  // missing path.
  EXPECT_EQ(Entries(), 2u);
}

TEST_F(File2pngTest, SameFileAsInputAndOutputIsLeftAsItWas) {
  const std::string bytes = RandomBytes(5000, 9);
  ASSERT_TRUE(WriteFile(dir.File("data"), bytes));
  // "sub/../data" resolves on POSIX systems only if "sub" really exists.
  std::filesystem::create_directory(dir.File("sub"));
  ASSERT_TRUE(MakeLink(dir.File("data"), dir.File("link")));
  std::filesystem::create_hard_link(dir.File("data"), dir.File("hard"));
  std::vector<std::string> others = {"data", "./data", "sub/../data",
                                     "link", "hard",   dir.File("data")};
#ifdef _WIN32
  others.push_back("DATA");  // names differing only in case are one file
#endif
  for (const std::string& other : others) {
    // The report quotes the name as it was given, not the file it resolves to.
    ExpectReport(Run({"data", other}), "EFCreateError : Unable to create file \"" + other + "\"");
    EXPECT_TRUE(ReadFile(dir.File("data")) == bytes) << other;
  }
}

TEST_F(File2pngTest, HugeInputsFailAtOnceWithoutOutput) {
  struct Case {
    std::int64_t size;
    std::string report;
  };
  // The limit is 2^28 - 1 bytes, and 268435456 is the first size above it. Sizes from 2^31 to 2^32
  // - 1 get a different report. The size 2^32 + 7 has 7 in its low 32 bits, so a size cut to 32
  // bits would pass for a tiny file.
  const Case cases[] = {
      {std::int64_t{1} << 31, "EInvalidOp : Invalid floating point operation"},
      {(std::int64_t{1} << 32) - 1, "EInvalidOp : Invalid floating point operation"},
      {std::int64_t{1} << 32,
       "EFileTooLarge : File \"big\" is too large to pack (4294967296 bytes; at most 268435455)"},
      {(std::int64_t{1} << 32) + 7,
       "EFileTooLarge : File \"big\" is too large to pack (4294967303 bytes; at most 268435455)"},
      {268435456,
       "EFileTooLarge : File \"big\" is too large to pack (268435456 bytes; at most 268435455)"},
  };
  ASSERT_TRUE(WriteFile(dir.File("keep.png"), "old"));
  for (const Case& c : cases) {
    MakeSparse(dir.File("big"), c.size);
    ExpectReport(Run({"big", "out.png"}), c.report);
    EXPECT_FALSE(Exists(dir.File("out.png")));
    // An output that already exists must survive, so the size has to be judged before the output
    // is opened for writing.
    ExpectReport(Run({"big", "keep.png"}), c.report);
    EXPECT_EQ(ReadFile(dir.File("keep.png")), "old");
  }
}

TEST_F(File2pngTest, OutputThatRefusesWritesIsAStreamWriteError) {
  TRefusingOutput refusing;
  std::string why;
  if (!refusing.Available(&why)) GTEST_SKIP() << why;
  ASSERT_TRUE(WriteFile(dir.File("in"), RandomBytes(70000, 4)));
  ExpectReport(Run({"in", refusing.Path()}), "EWriteError : Stream write error");
}

TEST_F(File2pngTest, FurtherArgumentsAreIgnored) {
  ASSERT_TRUE(WriteFile(dir.File("in"), "abc"));
  const TRunResult r = Run({"in", "out.png", "extra", "more"});
  EXPECT_EQ(r.Status, 0);
  EXPECT_EQ(r.Out, "");
  EXPECT_FALSE(Exists(dir.File("extra")));
}

}  // namespace
