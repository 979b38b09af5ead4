// Both programs under damaged input, short memory, huge files and odd
// arguments: the exact report and exit status 217, or the right bytes, and
// never an output file where none may exist.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kit/Libpng.h"
#include "kit/PngFiles.h"
#include "kit/Zlib.h"
#include "support/Report.h"
#include "support/Sanitizers.h"
#include "support/Support.h"

// The sanitizers reserve terabytes of shadow memory, so a limit on the
// address space stops the sanitized programs before they start.
#define ZO_ADDRESS_LIMITS_WORK (!ZO_TEST_SANITIZED)

namespace {

const std::string File2png = ZO_FILE2PNG;
const std::string Png2file = ZO_PNG2FILE;

constexpr std::uint64_t MiB = std::uint64_t{1} << 20;

// Whether a memory limit can hold the programs here; when not, why.
bool LimitsWork(std::string* reason) {
  if (!ZO_ADDRESS_LIMITS_WORK) {
    *reason = "address-space limits do not work under the sanitizers";
    return false;
  }
  return MemoryLimitsWork(reason);
}

void MakeSparse(const std::string& path, const std::string& head, std::int64_t size) {
  ASSERT_TRUE(WriteFile(path, head));
  std::filesystem::resize_file(path, static_cast<std::uintmax_t>(size));
}

// The class-and-message line of a report; empty when there is none.
std::string ReportLine(const std::string& out) {
  const std::size_t first = out.find("\r\n");
  if (first == std::string::npos) return {};
  const std::size_t second = out.find("\r\n", first + 2);
  return second == std::string::npos ? std::string() : out.substr(first + 2, second - first - 2);
}

class FaultsTest : public ::testing::Test {
 protected:
  TempDir dir;
  TRunResult Run(const std::string& tool, const std::vector<std::string>& args,
                 std::uint64_t limit = 0) {
    return RunTool(tool, args, dir.Path(), limit);
  }
  // The PNG file2png makes of bytes, at name in the folder.
  void Pack(const std::string& bytes, const std::string& name) {
    ASSERT_TRUE(WriteFile(dir.File("packed.in"), bytes));
    ASSERT_EQ(Run(File2png, {"packed.in", name}).Status, 0);
  }
};

// Whatever the cut, the chunk framing notices it before any decoding starts.
TEST_F(FaultsTest, EveryTruncationOfAPngFailsCleanly) {
  Pack(RandomBytes(40, 2), "packed.png");
  const std::string packed = ReadFile(dir.File("packed.png"));
  std::vector<std::uint8_t> greyAlpha(5 * 3 * 2);
  for (std::size_t i = 0; i < greyAlpha.size(); ++i)
    greyAlpha[i] = static_cast<std::uint8_t>(i * 9);
  testkit::Bytes encoded;
  ASSERT_TRUE(testkit::EncodeWithLibpng(
      testkit::EightBitImage(5, 3, PNG_COLOR_TYPE_GRAY_ALPHA, greyAlpha), &encoded));
  const std::string libpngMade = testkit::Text(encoded);
  ASSERT_FALSE(libpngMade.empty());

  const std::set<std::string> allowed = {
      "ZoImageException : Wrong image format",
      "PNGImageException : Chunk length exceeds stream length",
      "PNGImageException : Unexpected end of stream in chunk header",
      "PNGImageException : Unexpected end of stream in chunk CRC",
  };
  for (const std::string& png : {packed, libpngMade}) {
    // Runs of one cut each, a few at a time; checked afterwards, in order.
    struct Outcome {
      TRunResult Result;
      bool OutputLeft;
    };
    std::vector<Outcome> outcomes(png.size());
    const unsigned workers = 4;
    std::vector<std::thread> threads;
    for (unsigned w = 0; w < workers; ++w) {
      threads.emplace_back([&, w] {
        const std::string input = "cut" + std::to_string(w) + ".png";
        const std::string output = "out" + std::to_string(w);
        for (std::size_t cut = w; cut < png.size(); cut += workers) {
          WriteFile(dir.File(input), png.substr(0, cut));
          outcomes[cut] = {Run(Png2file, {input, output}), Exists(dir.File(output))};
          std::filesystem::remove(dir.File(output));
        }
      });
    }
    for (std::thread& t : threads) t.join();
    for (std::size_t cut = 0; cut < png.size(); ++cut) {
      SCOPED_TRACE("cut at " + std::to_string(cut) + " of " + std::to_string(png.size()));
      const TRunResult& r = outcomes[cut].Result;
      const std::string line = ReportLine(r.Out);
      EXPECT_TRUE(allowed.count(line) == 1) << r.Out;
      ExpectReport(r, line);
      ASSERT_FALSE(outcomes[cut].OutputLeft);
    }
  }
}

TEST_F(FaultsTest, MemoryThatRunsOutIsReportedWithoutOutput) {
  std::string why;
  if (!LimitsWork(&why)) GTEST_SKIP() << why;
  // Packing needs at least a byte of storage per input byte; the decoder at
  // least a byte per pixel.
  MakeSparse(dir.File("large.in"), "", 200 * MiB);
  ASSERT_TRUE(WriteFile(dir.File("large.png"), testkit::TPngBuilder()
                                                   .Header(16000, 16000, 8, 0)
                                                   .Scanlines(testkit::Bytes(16001, 0))
                                                   .End()
                                                   .Text()));
  struct Case {
    const std::string& tool;
    const char* input;
  };
  for (const Case& c : {Case{File2png, "large.in"}, Case{Png2file, "large.png"}}) {
    SCOPED_TRACE(c.input);
    ExpectReport(Run(c.tool, {c.input, "out"}, 128 * MiB), "EOutOfMemory : Out of memory");
    EXPECT_FALSE(Exists(dir.File("out")));
  }
}

// Huge headers cost the image and its two line buffers, nothing more: one
// over the pixel limit is refused before any allocation; the others get room
// for their indices (4 bytes each at most) and two rows, and then fail on
// their missing data.
TEST_F(FaultsTest, HugeHeadersTakeNoMemoryBeyondTheImage) {
  std::string why;
  if (!LimitsWork(&why)) GTEST_SKIP() << why;
  const testkit::Bytes fewRows = testkit::Deflate(testkit::Bytes(2 * 16001, 0));
  struct Case {
    std::uint32_t width, height;
    int depth, colorType, interlace;
    std::uint64_t bytesPerPixel;
  };
  const Case cases[] = {
      {16000, 16000, 8, 0, 0, 1},  {16000, 16000, 16, 6, 1, 8}, {536870911, 1, 8, 0, 0, 1},
      {536870911, 1, 16, 6, 0, 8}, {1, 536870911, 16, 2, 1, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + " x " + std::to_string(c.height) + " colour type " +
                 std::to_string(c.colorType));
    ASSERT_TRUE(WriteFile(dir.File("huge.png"),
                          testkit::TPngBuilder()
                              .Header(c.width, c.height, c.depth, c.colorType, c.interlace)
                              .Chunk("IDAT", fewRows)
                              .End()
                              .Text()));
    const std::uint64_t limit =
        std::uint64_t{c.width} * c.height * 4 + 2 * (c.width * c.bytesPerPixel + 1) + 128 * MiB;
    ExpectReport(Run(Png2file, {"huge.png", "out"}, limit),
                 "PNGImageException : Image data ends before the last row");
    EXPECT_FALSE(Exists(dir.File("out")));
  }
  ASSERT_TRUE(WriteFile(
      dir.File("huge.png"),
      testkit::TPngBuilder().Header(30000, 30000, 8, 0).Chunk("IDAT", fewRows).End().Text()));
  ExpectReport(Run(Png2file, {"huge.png", "out"}, 256 * MiB),
               "PNGImageException : Image size 30000 x 30000 is too large");
  EXPECT_FALSE(Exists(dir.File("out")));
}

// Files of 2 GiB and 4 GiB are judged by their size or their first bytes:
// nothing is read into memory, so a small address space is enough.
TEST_F(FaultsTest, HugeFilesAreJudgedWithoutReadingThem) {
  std::string why;
  const std::uint64_t limit = LimitsWork(&why) ? 256 * MiB : 0;
  const std::string small = RandomBytes(300, 6);
  Pack(small, "small.png");
  const std::string whole = ReadFile(dir.File("small.png"));
  const std::string head = testkit::TPngBuilder().Header(4, 4, 8, 0).Text();
  struct Case {
    const std::string& tool;
    std::string head;
    std::int64_t size;
    std::string report;  // empty: succeeds
  };
  const Case cases[] = {
      {File2png, "", std::int64_t{2} << 30, "EInvalidOp : Invalid floating point operation"},
      {File2png, "", std::int64_t{4} << 30,
       "EFileTooLarge : File \"huge\" is too large to pack (4294967296 bytes; at most 268435455)"},
      {Png2file, "", std::int64_t{2} << 30, "ZoImageException : Wrong image format"},
      {Png2file, "", std::int64_t{4} << 30, "ZoImageException : Wrong image format"},
      {Png2file, head, std::int64_t{2} << 30, "PNGImageException : CRC check failed"},
      {Png2file, head, std::int64_t{4} << 30, "PNGImageException : CRC check failed"},
      // Nothing after IEND is ever read.
      {Png2file, whole, std::int64_t{4} << 30, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE((c.tool == File2png ? "file2png " : "png2file ") + std::to_string(c.size) +
                 " head " + std::to_string(c.head.size()));
    MakeSparse(dir.File("huge"), c.head, c.size);
    const TRunResult r = Run(c.tool, {"huge", "out"}, limit);
    if (c.report.empty()) {
      ASSERT_EQ(r.Status, 0) << r.Out;
      EXPECT_TRUE(ReadFile(dir.File("out")) == small);
      std::filesystem::remove(dir.File("out"));
    } else {
      ExpectReport(r, c.report);
      EXPECT_FALSE(Exists(dir.File("out")));
    }
  }
}

TEST_F(FaultsTest, EmptyArgumentsAndEmptyInputs) {
  ASSERT_TRUE(WriteFile(dir.File("empty"), ""));
  ASSERT_TRUE(WriteFile(dir.File("in"), "abc"));
  Pack("abc", "p.png");
  struct Case {
    const std::string& tool;
    std::vector<std::string> args;
    std::string report;
  };
  const Case cases[] = {
      {File2png, {"", "out"}, "EFOpenError : Unable to open file \"\""},
      {File2png, {"in", ""}, "EFCreateError : Unable to create file \"\""},
      {Png2file, {"", "out"}, "ZoImageException : File \"\" does not exist"},
      {Png2file, {"p.png", ""}, "EFCreateError : Unable to create file \"\""},
      {Png2file, {"empty", "out"}, "ZoImageException : Wrong image format"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    ExpectReport(Run(c.tool, c.args), c.report);
    EXPECT_FALSE(Exists(dir.File("out")));
  }
}

// png2file closes its input before it creates the output, so an output that
// names the input under another name replaces the PNG by its bytes.
TEST_F(FaultsTest, Png2fileOutputNamingTheInputUnderAnotherName) {
  const std::string bytes = RandomBytes(2000, 8);
  std::filesystem::create_directory(dir.File("sub"));
  for (const std::string other : {"./p.png", "sub/../p.png", "link", "hard"}) {
    SCOPED_TRACE(other);
    std::filesystem::remove(dir.File("link"));
    std::filesystem::remove(dir.File("hard"));
    Pack(bytes, "p.png");
    ASSERT_TRUE(MakeLink(dir.File("p.png"), dir.File("link")));
    std::filesystem::create_hard_link(dir.File("p.png"), dir.File("hard"));
    const TRunResult r = Run(Png2file, {"p.png", other});
    ASSERT_EQ(r.Status, 0) << r.Out;
    EXPECT_TRUE(ReadFile(dir.File("p.png")) == bytes);
  }
}

}  // namespace
