// The claim the engine's stitching rests on: a parse started afresh at a
// multiple of the window meets the parse from the stream's start at the
// first loop top where both stand in the same state, and from there on the
// two give the same symbols and slide at the same places.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "deflate/ZoDeflateParse.h"
#include "deflate/deflate_engine_support.h"

using namespace zoimage;

namespace {

using namespace deflate_engine;

struct TStitchCase {
  TShape Shape;
  std::uint64_t Start;  // a multiple of the window
  std::uint64_t FeedLength;
  bool Meets;  // within the reach the engine looks for a joint in
};

void PrintTo(const TStitchCase& c, std::ostream* out) {
  *out << ShapeName(c.Shape) << " from " << c.Start << " fed " << c.FeedLength;
}

class StitchClaim : public testing::TestWithParam<TStitchCase> {};

TEST_P(StitchClaim, AFreshParseAtAWindowMultipleJoinsTheTrueParse) {
  constexpr std::uint64_t Reach = 4096;
  const TStitchCase& c = GetParam();
  const std::vector<std::uint8_t> data = Shaped(c.Shape, 6 * DeflateWindowSize, 3);
  TDeflateFeed feed;
  feed.Data = data.data();
  feed.Length = data.size();
  feed.FeedLength = c.FeedLength;

  TDeflateParser fresh;
  fresh.Start(feed, c.Start);
  std::vector<TDeflateLoopTop> records;
  fresh.RunRecording(UINT64_MAX, c.Start + Reach, records);

  TDeflateParser truth;
  truth.Start(feed, 0);
  truth.Run(c.Start);
  const std::int64_t joint = truth.RunToStitch(c.Start + Reach, records, c.Start);
  ASSERT_EQ(joint >= 0, c.Meets);
  if (joint < 0) return;
  const TDeflateLoopTop& r = records[static_cast<std::size_t>(joint)];
  const std::uint64_t at = c.Start + r.Offset;
  EXPECT_EQ(truth.Position(), at);
  const std::size_t truthFrom = truth.Symbols().size();
  const std::size_t slidesBefore = truth.Slides().size();
  truth.Run(UINT64_MAX);
  ASSERT_TRUE(truth.Finished() && fresh.Finished());

  const std::vector<TDeflateSymbol>& t = truth.Symbols();
  const std::vector<TDeflateSymbol>& f = fresh.Symbols();
  ASSERT_EQ(t.size() - truthFrom, f.size() - r.SymbolIndex);
  for (std::size_t i = 0; i < f.size() - r.SymbolIndex; ++i) {
    const TDeflateSymbol& a = t[truthFrom + i];
    const TDeflateSymbol& b = f[r.SymbolIndex + i];
    ASSERT_TRUE(a.Distance == b.Distance && a.Value == b.Value)
        << "symbol " << i << " after the joint at " << at;
  }
  // The fresh parse's slides after the joint are the true parse's.
  std::vector<std::uint64_t> after;
  for (const std::uint64_t s : fresh.Slides()) {
    if (s > at) after.push_back(s);
  }
  EXPECT_EQ(std::vector<std::uint64_t>(truth.Slides().begin() + slidesBefore, truth.Slides().end()),
            after);
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, StitchClaim,
    testing::Values(TStitchCase{TShape::Random, DeflateWindowSize, 101, true},
                    TStitchCase{TShape::Random, 3 * DeflateWindowSize, 1 << 20, true},
                    TStitchCase{TShape::Text, DeflateWindowSize, 257, true},
                    TStitchCase{TShape::Text, 2 * DeflateWindowSize, DeflateWindowSize, true},
                    TStitchCase{TShape::Mixed, 2 * DeflateWindowSize, 1001, true},
                    TStitchCase{TShape::Runs, DeflateWindowSize, 65, true},
                    TStitchCase{TShape::Periodic, 4 * DeflateWindowSize, 2049, true},
                    // Matches of 258 keep each parse of zeros on its own phase.
                    TStitchCase{TShape::Zeros, 2 * DeflateWindowSize, 513, false}));

}  // namespace
