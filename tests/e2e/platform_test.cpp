// What the platform layer gives the programs: their arguments as given,
// names in any script, and silence when the processor faults.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/Report.h"
#include "support/Sanitizers.h"
#include "support/Support.h"

// The sanitizer reports faults on standard error.
#define ZO_FAULTS_ARE_SILENT (!ZO_TEST_SANITIZED)

namespace {

TEST(Platform, ArgumentsArriveAsTheyWereGivenWithoutWildcardExpansion) {
  TempDir dir;
  ASSERT_TRUE(WriteFile(dir.File("a.txt"), "x"));
  const std::vector<std::string> words = {"two words",
                                          "",
                                          "q\"uote",
                                          "back\\\\slash\\",
                                          "tab\there",
                                          "*.txt",
                                          "\xD0\xBC\xD0\xB8\xD1\x80"};
  std::vector<std::string> args = {"args"};
  args.insert(args.end(), words.begin(), words.end());
  const std::string log = dir.File("log");
  SetEnvironment("ZO_PROBE_LOG", log.c_str());
  const TRunResult r = RunTool(ZO_RAISE_PROBE, args, dir.Path());
  SetEnvironment("ZO_PROBE_LOG", nullptr);
  ASSERT_EQ(r.Status, 0) << r.Out;
  std::string expected = "start A\nstart B\n";  // the probe's modules log too
  for (std::size_t i = 0; i < 8; ++i) {
    expected += '<';
    if (i < args.size()) expected += args[i];
    expected += ">\n";
  }
  EXPECT_EQ(ReadFile(log), expected + "stop B\nstop A\n");
}

TEST(Platform, NamesOutsideTheAnsiCodePageRoundTrip) {
  TempDir dir;
  const std::string name = "\xD0\xBC\xD0\xB8\xD1\x80";  // "world" in Cyrillic
  const std::string bytes = RandomBytes(3000, 12);
  ASSERT_TRUE(WriteFile(dir.File(name + ".bin"), bytes));
  ASSERT_EQ(RunTool(ZO_FILE2PNG, {name + ".bin", name + ".png"}, dir.Path()).Status, 0);
  ASSERT_TRUE(Exists(dir.File(name + ".png")));
  ASSERT_EQ(RunTool(ZO_PNG2FILE, {name + ".png", name + ".back"}, dir.Path()).Status, 0);
  EXPECT_TRUE(ReadFile(dir.File(name + ".back")) == bytes);
  ExpectReport(RunTool(ZO_FILE2PNG, {name, "out.png"}, dir.Path()),
               "EFOpenError : Unable to open file \"" + name + "\"");
}

// A pipe has no size: file2png reads it to its end and packs the bytes as
// it packs the file that holds them.
TEST(Platform, InputFromAPipePacksLikeTheFileOfItsBytes) {
  TempDir dir;
  const std::string bytes = RandomBytes(300000, 13);
  ASSERT_TRUE(WriteFile(dir.File("in"), bytes));
  ASSERT_EQ(RunTool(ZO_FILE2PNG, {"in", "ref.png"}, dir.Path()).Status, 0);
  TFeedingPipe pipe(bytes);
  const TRunResult r = RunTool(ZO_FILE2PNG, {pipe.Path(), "out.png"}, dir.Path());
  ASSERT_EQ(r.Status, 0) << r.Out;
  EXPECT_TRUE(ReadFile(dir.File("out.png")) == ReadFile(dir.File("ref.png")));
}

TEST(Platform, AnAccessViolationPrintsNothing) {
  const TRunResult r = RunTool(ZO_RAISE_PROBE, {"fault"});
  EXPECT_NE(r.Status, 0);
  EXPECT_NE(r.Status, 217);
  EXPECT_EQ(r.Out, "");
  if (ZO_FAULTS_ARE_SILENT) {
    EXPECT_EQ(r.Err, "");
  }
}

}  // namespace
