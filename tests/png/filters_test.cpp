// The filter module: every filter type and pixel width, filtered and
// unfiltered, checked against the predictors as the PNG format defines them.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "png/ZoFilterKernels.h"
#include "png/ZoFilters.h"

using namespace zoimage;

namespace {

using Bytes = std::vector<std::uint8_t>;

// The predictor in the format's own words: p = a + b - c, and the neighbour
// nearest to p, ties to a, then b.
int FormatPredictor(int type, int a, int b, int c) {
  switch (type) {
    case 1:
      return a;
    case 2:
      return b;
    case 3:
      return (a + b) / 2;
    case 4: {
      const int p = a + b - c;
      const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
      if (pa <= pb && pa <= pc) return a;
      return pb <= pc ? b : c;
    }
    default:
      return 0;
  }
}

class FilterRoundTrip : public testing::TestWithParam<std::tuple<int, std::uint32_t>> {};

TEST_P(FilterRoundTrip, FilteredBytesFollowThePredictorAndUnfilterBack) {
  const auto [type, bpp] = GetParam();
  std::mt19937 random(static_cast<unsigned>(type * 16 + bpp));
  struct Pair {
    std::string Name;
    Bytes Line, Previous;
  };
  std::vector<Pair> pairs;
  for (const std::size_t length :
       {std::size_t{1}, std::size_t{bpp}, std::size_t{bpp} + 1, std::size_t{333}}) {
    Pair p{"random, " + std::to_string(length) + " bytes", Bytes(length), Bytes(length)};
    for (auto& b : p.Line) b = static_cast<std::uint8_t>(random());
    for (auto& b : p.Previous) b = static_cast<std::uint8_t>(random());
    pairs.push_back(p);
  }
  // Sums past 255, and neighbours all alike (every Paeth distance ties).
  pairs.push_back({"all 255", Bytes(64, 255), Bytes(64, 255)});
  pairs.push_back({"all alike", Bytes(64, 7), Bytes(64, 7)});
  Pair near{"near values", Bytes(200), Bytes(200)};
  for (auto& b : near.Line) b = static_cast<std::uint8_t>(100 + random() % 4);
  for (auto& b : near.Previous) b = static_cast<std::uint8_t>(100 + random() % 4);
  pairs.push_back(near);
  pairs.push_back({"first line against zeros", Bytes(50, 200), Bytes(50, 0)});

  for (const Pair& p : pairs) {
    SCOPED_TRACE(p.Name);
    const std::size_t length = p.Line.size();
    Bytes filtered(length);
    FilterLine(static_cast<std::uint8_t>(type), p.Line.data(), p.Previous.data(), bpp, length,
               filtered.data());
    for (std::size_t i = 0; i < length; ++i) {
      const bool left = i >= bpp;
      const int predictor = FormatPredictor(type, left ? p.Line[i - bpp] : 0, p.Previous[i],
                                            left ? p.Previous[i - bpp] : 0);
      ASSERT_EQ(filtered[i], static_cast<std::uint8_t>(p.Line[i] - predictor)) << "byte " << i;
      ASSERT_EQ(FilterPredictorAt(static_cast<std::uint8_t>(type), p.Line.data(), p.Previous.data(),
                                  bpp, static_cast<std::uint32_t>(i)),
                predictor)
          << "byte " << i;
    }
    UnfilterLine(static_cast<std::uint8_t>(type), filtered.data(), p.Previous.data(), bpp, length);
    EXPECT_EQ(filtered, p.Line);
  }
}

INSTANTIATE_TEST_SUITE_P(EveryTypeAndWidth, FilterRoundTrip,
                         testing::Combine(testing::Range(0, 5),
                                          testing::Values(1u, 2u, 3u, 4u, 6u, 8u)),
                         [](const auto& info) {
                           return "Type" + std::to_string(std::get<0>(info.param)) + "Bpp" +
                                  std::to_string(std::get<1>(info.param));
                         });

TEST(FilterPredictors, PinnedValuesAtTheEdgesOfEachRule) {
  // left, up and upper-left of a byte past the first pixel.
  const struct {
    const char* Name;
    std::uint8_t Type;
    int Left, Up, UpperLeft, Expected;
  } cases[] = {
      {"none", 0, 9, 9, 9, 0},
      {"sub", 1, 50, 60, 70, 50},
      {"up", 2, 50, 60, 70, 60},
      {"average rounds down", 3, 3, 4, 90, 3},
      {"average of 255 and 255 does not wrap", 3, 255, 255, 0, 255},
      {"paeth all alike picks left", 4, 10, 10, 10, 10},
      {"paeth picks up", 4, 100, 10, 100, 10},
      {"paeth picks upper-left", 4, 60, 40, 50, 50},
      {"paeth prefers left to upper-left", 4, 30, 60, 50, 30},
      {"paeth prefers up to upper-left", 4, 60, 30, 50, 30},
      {"paeth pa > pb = pc picks up", 4, 25, 10, 20, 10},
      {"unknown type predicts 0", 5, 9, 9, 9, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FilterPredictor(c.Type, c.Left, c.Up, c.UpperLeft), c.Expected) << c.Name;
    EXPECT_EQ(FormatPredictor(c.Type, c.Left, c.Up, c.UpperLeft), c.Expected) << c.Name;
  }
}

// UnfilterLine keeps to the paths up to most while it lives.
struct TPathLimit {
  explicit TPathLimit(TFilterPath most) { UnfilterPathLimit = most; }
  ~TPathLimit() { UnfilterPathLimit = TFilterPath::Best; }
};

// The processor's own loops, where it has them, give the portable loops'
// bytes: each path, every filter type and pixel width, rows of every length
// up to a few dozen pixels and a long one, random bytes and bytes so near
// each other that Paeth's distances tie, or so near 255 that sums wrap.
TEST(UnfilterKernels, GiveThePortableLoopsBytes) {
  std::mt19937 random(99);
  const struct {
    const char* Name;
    int Base, Spread;
  } kinds[] = {{"random", 0, 256}, {"near 0", 0, 3}, {"near 255", 253, 3}};
  std::vector<std::size_t> widths(41);
  for (std::size_t i = 0; i < widths.size(); ++i) widths[i] = i;
  widths.push_back(4099);
  for (const TFilterPath path : {TFilterPath::SSE2, TFilterPath::Best}) {
    for (int type = 0; type <= 4; ++type) {
      for (const std::uint32_t bpp : {1u, 2u, 3u, 4u, 6u, 8u}) {
        for (const std::size_t pixels : widths) {
          for (const auto& kind : kinds) {
            const std::size_t length = pixels * bpp;
            Bytes line(length), previous(length);
            for (auto& b : line) b = static_cast<std::uint8_t>(kind.Base + random() % kind.Spread);
            for (auto& b : previous)
              b = static_cast<std::uint8_t>(kind.Base + random() % kind.Spread);
            Bytes fast = line, portable = line;
            const auto t = static_cast<std::uint8_t>(type);
            {
              const TPathLimit limit(path);
              UnfilterLine(t, fast.data(), previous.data(), bpp, length);
            }
            {
              const TPathLimit limit(TFilterPath::Portable);
              UnfilterLine(t, portable.data(), previous.data(), bpp, length);
            }
            ASSERT_EQ(fast, portable)
                << (path == TFilterPath::SSE2 ? "SSE2" : "best") << ", type " << type << ", " << bpp
                << " bytes a pixel, " << pixels << " pixels, " << kind.Name;
          }
        }
      }
    }
  }
}

}  // namespace
