// Both programs between pipes, FIFOs and devices, as a shell user runs them.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "kit/PngFiles.h"
#include "support/Report.h"
#include "support/Sanitizers.h"
#include "support/Support.h"

namespace {

const std::string File2png = ZO_FILE2PNG;
const std::string Png2file = ZO_PNG2FILE;

// A program that could hang is killed after this long: the test then fails
// on its exit status instead of hanging.
const std::string Bounded = "timeout -s KILL 120 ";

class PipesTest : public ::testing::Test {
 protected:
  TempDir dir;

  // Runs script with sh in the folder; "$F" is file2png and "$P" png2file.
  TRunResult Shell(const std::string& script) {
    return RunTool("/bin/sh", {"-c", "F=\"$1\"; P=\"$2\"; " + script, "sh", File2png, Png2file},
                   dir.Path());
  }
  // The PNG of the regular file "in", made to compare with.
  std::string Reference() {
    const TRunResult r = RunTool(File2png, {"in", "ref.png"}, dir.Path());
    EXPECT_EQ(r.Status, 0) << r.Out;
    return ReadFile(dir.File("ref.png"));
  }
};

TEST_F(PipesTest, InputWithoutASizePacksLikeTheFileOfItsBytes) {
  const struct {
    const char* Name;
    std::string Script;
  } ways[] = {
      {"pipe on /dev/stdin", "cat in | " + Bounded + "\"$F\" /dev/stdin out.png"},
      {"FIFO", "mkfifo fifo && { " + Bounded + "sh -c 'cat in > fifo' & } && " + Bounded +
                   "\"$F\" fifo out.png; wait"},
      // A kernel file announces no size; the same text is copied to "in". The
      // shell's own file, so that runs elsewhere on the machine never hold it.
      {"/proc file", "cat /proc/$$/cmdline > in && " + Bounded + "\"$F\" /proc/$$/cmdline out.png"},
  };
  for (std::size_t n : {0u, 1u, 6u, 100000u, (3u << 20) + 1u}) {
    for (const auto& way : ways) {
      SCOPED_TRACE(std::string(way.Name) + ", " + std::to_string(n) + " bytes");
      ASSERT_TRUE(WriteFile(dir.File("in"), RandomBytes(n, static_cast<unsigned>(n))));
      std::remove(dir.File("fifo").c_str());
      const TRunResult r = Shell(way.Script);
      ASSERT_EQ(r.Status, 0) << r.Out << r.Err;
      EXPECT_EQ(r.Out, "");
      EXPECT_TRUE(ReadFile(dir.File("out.png")) == Reference());
    }
  }
}

TEST_F(PipesTest, InputBeyondTheLimitFailsWithoutOutput) {
  const TRunResult r = Shell("head -c 268435456 /dev/zero | \"$F\" /dev/stdin out.png");
  ExpectReport(r,
               "EFileTooLarge : File \"/dev/stdin\" is too large to pack (more than 268435455 "
               "bytes; at most 268435455)");
  EXPECT_FALSE(Exists(dir.File("out.png")));
}

// Data that nothing reads pass through a small buffer on their way to the
// CRC, so a length field near 2 GiB costs no memory, also where the input
// cannot tell how much follows. Under the sanitizers the address space
// cannot be limited; the verdict is still checked.
TEST_F(PipesTest, AnAncillaryChunkOfAnyLengthFromAPipeIsCheckedInBoundedMemory) {
  const std::string limit = ZO_TEST_SANITIZED ? "" : "ulimit -v 262144; ";
  struct Case {
    const char* Type;
    std::uint8_t ColorType;
  };
  // A text chunk, and a key of a grey picture, of which only the first
  // bytes are read.
  for (const Case& c : {Case{"tEXt", 0}, Case{"tRNS", 0}}) {
    SCOPED_TRACE(c.Type);
    const std::string head = testkit::TPngBuilder()
                                 .Header(1, 1, 8, c.ColorType)
                                 .Raw({0x7F, 0xFF, 0xFF, 0xFF})
                                 .Raw(testkit::Bytes(c.Type, c.Type + 4))
                                 .Text();
    ASSERT_TRUE(WriteFile(dir.File("head.png"), head));
    const TRunResult r =
        Shell("{ cat head.png; head -c 2147483647 /dev/zero; printf 'crc!'; } | (" + limit +
              Bounded + "\"$P\" /dev/stdin out)");
    ExpectReport(r, "PNGImageException : CRC check failed");
    EXPECT_FALSE(Exists(dir.File("out")));
  }
}

TEST_F(PipesTest, OutputIntoAPipeArrivesWhole) {
  ASSERT_TRUE(WriteFile(dir.File("in"), RandomBytes(200000, 3)));
  const std::string png = Reference();
  const TRunResult r = Shell(Bounded + "\"$F\" in /dev/stdout | cat > got.png && " + Bounded +
                             "\"$P\" got.png /dev/stdout | cat > back");
  ASSERT_EQ(r.Status, 0) << r.Out << r.Err;
  EXPECT_TRUE(ReadFile(dir.File("got.png")) == png);
  EXPECT_TRUE(ReadFile(dir.File("back")) == ReadFile(dir.File("in")));
}

// A reader that leaves makes the next write fail: the run ends with the
// report (lost in the pipe) and 217, instead of hanging or dying of SIGPIPE.
TEST_F(PipesTest, OutputWhoseReaderLeftIsAWriteErrorWithStatus217) {
  ASSERT_TRUE(WriteFile(dir.File("in"), RandomBytes(4 << 20, 8)));
  ASSERT_EQ(RunTool(File2png, {"in", "in.png"}, dir.Path()).Status, 0);
  // Writes into the pipe until it refuses one: its reader is gone for sure.
  const std::string readerGone =
      "trap '' PIPE; while printf x 2>/dev/null; do :; done; trap - PIPE; ";
  const struct {
    const char* Name;
    std::string Script;
  } cases[] = {
      {"file2png, reader leaves after one byte",
       "( " + Bounded + "\"$F\" in /dev/stdout; echo $? >&2 ) | head -c 1 > /dev/null"},
      {"png2file, reader leaves after one byte",
       "( " + Bounded + "\"$P\" in.png /dev/stdout; echo $? >&2 ) | head -c 1 > /dev/null"},
      {"file2png into a FIFO whose reader leaves",
       "mkfifo fifo && { " + Bounded + "head -c 1 fifo > /dev/null & } && " + Bounded +
           "\"$F\" in fifo; echo $? >&2; wait"},
      {"file2png, reader already gone",
       "( " + readerGone + Bounded + "\"$F\" in /dev/stdout; echo $? >&2 ) | true"},
      {"only the report, reader already gone",
       "( " + readerGone + Bounded + "\"$F\"; echo $? >&2 ) | true"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    std::remove(dir.File("fifo").c_str());
    const TRunResult r = Shell(c.Script);
    EXPECT_EQ(r.Err, "217\n");
  }
}

TEST_F(PipesTest, DevicesAndPipesServeSeveralRunsAtOnce) {
  // Each run its own input: an input file is held without sharing.
  ASSERT_TRUE(WriteFile(dir.File("a"), RandomBytes(300000, 2)));
  ASSERT_TRUE(WriteFile(dir.File("b"), RandomBytes(300000, 3)));
  const TRunResult r = Shell(
      "\"$F\" a /dev/null & a=$!; \"$F\" b /dev/null; b=$?; wait $a; echo $? $b >&2; "
      "( \"$F\" a /dev/stdout & a=$!; \"$F\" b /dev/stdout; b=$?; wait $a; echo $? $b >&2 ) "
      "| cat > /dev/null");
  EXPECT_EQ(r.Err, "0 0\n0 0\n");
}

// A loop device over a file: the device is the same file by any spelling.
class LoopDeviceTest : public PipesTest {
 protected:
  void SetUp() override {
    Backing = RandomBytes(64 << 10, 6);
    ASSERT_TRUE(WriteFile(dir.File("in"), Backing));
    const TRunResult r = RunTool("/bin/sh", {"-c", "losetup -f --show in 2>/dev/null"}, dir.Path());
    if (r.Status != 0 || r.Out.empty())
      GTEST_SKIP() << "no loop device here (needs root and losetup)";
    Device = r.Out.substr(0, r.Out.find('\n'));
  }
  void TearDown() override {
    if (!Device.empty()) RunTool("/bin/sh", {"-c", "losetup -d \"$0\"", Device});
  }
  std::string Backing, Device;
};

TEST_F(LoopDeviceTest, SameDeviceAsInputAndOutputIsRefusedAndLeftIntact) {
  const std::string other = "/dev/../dev/" + Device.substr(5);
  for (const std::string& output : {Device, other}) {
    SCOPED_TRACE(output);
    ExpectReport(RunTool(File2png, {Device, output}, dir.Path()),
                 "EFCreateError : Unable to create file \"" + output + "\"");
  }
  // The device is read as the file it stands for.
  ASSERT_EQ(RunTool(File2png, {Device, "dev.png"}, dir.Path()).Status, 0);
  EXPECT_TRUE(ReadFile(dir.File("dev.png")) == Reference());
  EXPECT_TRUE(ReadFile(Device) == Backing);
}

}  // namespace
