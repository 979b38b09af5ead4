// Our inflater on what zlib's deflate makes of real kinds of data, at
// several levels, strategies and windows: the bytes come back as they went
// in, on every path and whatever room each call is given, and the stream's
// end is where zlib finds it.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "deflate/ZoInflate.h"
#include "kit/Zlib.h"
#include "runtime/InstructionSets.h"

using namespace zoimage;

namespace {

using Bytes = std::vector<std::uint8_t>;

struct TData {
  const char* Name;
  Bytes Content;
};

std::vector<TData> Data() {
  std::mt19937 random(18);
  std::vector<TData> data;
  {
    // Words from a small vocabulary: short codes, many literals per refill.
    const char* const words[] = {"the ", "of ", "inflate ", "window ", "\n", "match ", "zlib, "};
    Bytes b;
    while (b.size() < 300000) {
      const char* w = words[random() % 7];
      while (*w != '\0') b.push_back(static_cast<std::uint8_t>(*w++));
    }
    data.push_back({"text", b});
  }
  {
    Bytes b(200000);
    for (auto& x : b) x = static_cast<std::uint8_t>(random());
    data.push_back({"noise", b});
  }
  data.push_back({"zeros", Bytes(400000, 0)});
  {
    // Bytes of a skewed spread: codewords up to 15 bits under Huffman only.
    Bytes b(200000);
    std::geometric_distribution<int> skew(0.35);
    for (auto& x : b) x = static_cast<std::uint8_t>(std::min(skew(random), 255));
    data.push_back({"skewed", b});
  }
  {
    // Runs of every period from 1 to 40, and copies from far back.
    Bytes b;
    for (unsigned period = 1; period <= 40; ++period) {
      for (unsigned i = 0; i < 3000; ++i)
        b.push_back(static_cast<std::uint8_t>(i % period + period));
    }
    Bytes far(30000);
    for (auto& x : far) x = static_cast<std::uint8_t>(random());
    b.insert(b.end(), far.begin(), far.end());
    b.insert(b.end(), 2500, 7);
    b.insert(b.end(), far.begin(), far.end());
    data.push_back({"runs and far copies", b});
  }
  data.push_back({"one byte", Bytes{42}});
  data.push_back({"nothing", Bytes{}});
  return data;
}

struct TCoding {
  int Level, WindowBits, Strategy;
};
constexpr TCoding Codings[] = {
    {0, 15, Z_DEFAULT_STRATEGY},
    {1, 15, Z_DEFAULT_STRATEGY},
    {6, 15, Z_DEFAULT_STRATEGY},
    {9, 15, Z_DEFAULT_STRATEGY},
    {9, 9, Z_DEFAULT_STRATEGY},
    {9, 15, Z_FILTERED},
    {9, 15, Z_HUFFMAN_ONLY},
    {9, 15, Z_RLE},
    {9, 15, Z_FIXED},
};

TEST(InflateRoundTrip, TheInstructionSetSwitchKeepsTheLoopsToPortable) {
  // Run as Portable., the switch is set; otherwise the processor chooses.
  if (MostInstructionSet() != TInstructionSet::Portable) GTEST_SKIP() << "the switch is not set";
  EXPECT_EQ(TInflater::BestPath(), TInflatePath::Portable);
  EXPECT_FALSE(TInflater(nullptr, 0).UsePath(TInflatePath::SSE2));
}

TEST(InflateRoundTrip, ZlibStreamsOfEveryKindComeBackByteForByte) {
  for (const TData& d : Data()) {
    for (const TCoding& c : Codings) {
      SCOPED_TRACE(std::string(d.Name) + ", level " + std::to_string(c.Level) + ", window bits " +
                   std::to_string(c.WindowBits) + ", strategy " + std::to_string(c.Strategy));
      // Fed in pieces, zlib ends blocks where the pieces end too.
      const Bytes stream = testkit::Deflate(d.Content, c.Level, c.WindowBits, 70000, c.Strategy);
      for (TInflatePath path : {TInflatePath::Portable, TInflatePath::SSE2, TInflatePath::AVX2}) {
        if (!TInflater(nullptr, 0).UsePath(path)) continue;
        for (std::size_t step : {std::size_t{0}, std::size_t{1000}, std::size_t{65549}}) {
          SCOPED_TRACE("path " + std::to_string(static_cast<int>(path)) + ", step " +
                       std::to_string(step));
          Bytes out;
          ASSERT_TRUE(InflateWhole(stream.data(), stream.size(), out, path, step));
          ASSERT_EQ(out.size(), d.Content.size());
          EXPECT_TRUE(out == d.Content);
        }
      }
    }
  }
}

TEST(InflateRoundTrip, TheStreamEndsWhereZlibFindsItsEnd) {
  Bytes stream = testkit::Deflate(Bytes(5000, 'e'));
  const std::size_t length = stream.size();
  stream.insert(stream.end(), {1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
  TInflater inflater(stream.data(), stream.size());
  Bytes out(5000 + InflateSlack);
  std::uint8_t* at = out.data();
  ASSERT_EQ(inflater.Decode(at, out.data() + 5000), TInflateStatus::Accepted);
  EXPECT_EQ(inflater.StreamLength(), length);
  EXPECT_EQ(inflater.StreamLength(),
            testkit::InflateVerdict(stream.data(), stream.size()).Consumed);
  EXPECT_EQ(inflater.Produced(), 5000u);
}

TEST(InflateRoundTrip, ARoomThatRunsOutSaysGoingAndAFinalVerdictStays) {
  const Bytes stream = testkit::Deflate(Bytes(3000, 'r'));
  TInflater inflater(stream.data(), stream.size());
  Bytes out(3000 + InflateSlack);
  std::uint8_t* at = out.data();
  // An empty room makes nothing; a full one says so.
  EXPECT_EQ(inflater.Decode(at, at), TInflateStatus::Going);
  EXPECT_EQ(at, out.data());
  EXPECT_EQ(inflater.Decode(at, out.data() + 2999), TInflateStatus::Going);
  EXPECT_EQ(at, out.data() + 2999);
  EXPECT_EQ(inflater.Decode(at, out.data() + 3000), TInflateStatus::Accepted);
  EXPECT_EQ(at, out.data() + 3000);
  EXPECT_EQ(inflater.Decode(at, out.data() + 3000), TInflateStatus::Accepted);
  EXPECT_EQ(at, out.data() + 3000);
  EXPECT_EQ(out[2999], 'r');
}

}  // namespace
