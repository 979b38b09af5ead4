// The engine's zlib streams against zlib itself, fed one call per scanline.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "deflate/deflate_engine_support.h"
#include "deflate/deflate_tokens.h"
#include "kit/DeflateInputs.h"
#include "kit/Shared.h"

using namespace zoimage;

namespace {

using namespace deflate_engine;

// Where two zlib streams first part: the block and symbol, as a message.
std::string FirstDifference(const std::vector<std::uint8_t>& expected,
                            const std::vector<std::uint8_t>& actual) {
  // Walks both streams block by block, for the failure message only. Symbols are compared before
  // the block totals, so the earliest differing symbol is reported rather than the change in block
  // length that it caused.
  const TDecodedStream e = DecodeDeflateTokens(expected.data(), expected.size(), true);
  const TDecodedStream a = DecodeDeflateTokens(actual.data(), actual.size(), true);
  std::ostringstream out;
  if (!a.Error.empty()) out << "engine stream: " << a.Error << "; ";
  std::uint64_t position = 0;
  for (std::size_t b = 0; b < std::min(e.Blocks.size(), a.Blocks.size()); ++b) {
    const TDecodedBlock& x = e.Blocks[b];
    const TDecodedBlock& y = a.Blocks[b];
    for (std::size_t s = 0; s < std::min(x.Symbols.size(), y.Symbols.size()); ++s) {
      const TDeflateSymbol& p = x.Symbols[s];
      const TDeflateSymbol& q = y.Symbols[s];
      if (p.Distance != q.Distance || p.Value != q.Value) {
        out << "block " << b << " symbol " << s << " at input " << position << ": zlib ("
            << p.Distance << ", " << int{p.Value} << "), engine (" << q.Distance << ", "
            << int{q.Value} << ")";
        return out.str();
      }
      // Counts the input bytes covered so far: a literal stands for 1 and a match for Value + 3,
      // so Value 255 is a match of 258.
      position += p.Distance == 0 ? 1 : p.Value + 3u;
    }
    if (x.Symbols.size() != y.Symbols.size() || x.Kind != y.Kind ||
        x.InputLength != y.InputLength) {
      out << "block " << b << ": zlib " << int(x.Kind) << "/" << x.Symbols.size() << "/"
          << x.InputLength << ", engine " << int(y.Kind) << "/" << y.Symbols.size() << "/"
          << y.InputLength;
      return out.str();
    }
  }
  // Reached when the shared blocks agree in every symbol; what is left is a different number of
  // blocks, or the same symbols written with other bits.
  out << "blocks: zlib " << e.Blocks.size() << ", engine " << a.Blocks.size();
  return out.str();
}

void ExpectSameAsZlib(const std::vector<std::uint8_t>& data, std::size_t callLength,
                      const std::vector<std::int32_t>& threadCounts = {1, 2, 3, 8},
                      bool discard = false) {
  // Depends on the call length, as zlib's parse can change with the feeding, but not on threads:
  // one reference serves every thread count.
  const std::vector<std::uint8_t> expected = ZlibPerCall(data, callLength);
  for (std::int32_t threads : threadCounts) {
    // With discard the engine gets a copy, so data is still whole for the next thread count.
    const std::vector<std::uint8_t> actual = Engine(data, callLength, threads, discard);
    if (actual != expected) {
      ADD_FAILURE() << data.size() << " bytes, calls of " << callLength << ", " << threads
                    << " threads: " << FirstDifference(expected, actual);
      return;
    }
  }
}

struct TShapeCase {
  TShape Shape;
  std::size_t Length;
  std::size_t CallLength;
  std::size_t Period;
};

TEST(DeflateEngine, WritesZlibsBytesForEveryShape) {
  constexpr std::size_t Window = DeflateWindowSize;
  // The periodic cases put each repeat at the largest distance zlib will use, one byte beyond it,
  // and near the full window, which zlib's own limit keeps out of reach.
  constexpr std::size_t Farthest = ZlibMaxDistance;
  const TShapeCase cases[] = {
      {TShape::Random, 200000, 101, 0},
      {TShape::Random, 3 * Window + 1, 4097, 0},
      {TShape::Text, 300000, 257, 0},
      {TShape::Text, Window, Window, 0},
      {TShape::Mixed, 400000, 1001, 0},
      {TShape::Runs, 250000, 65, 0},
      {TShape::Periodic, 300000, 301, Farthest},
      {TShape::Periodic, 300000, 100000, Farthest + 1},
      {TShape::Periodic, 250000, 2049, Window},
      {TShape::Periodic, 250000, 2049, Window - 8},
      {TShape::Zeros, 300000, 513, 0},
      {TShape::Zeros, 2 * Window + DeflateMaxMatch, 1 << 20, 0},
  };
  std::uint32_t seed = 1;
  for (const TShapeCase& c : cases) {
    ExpectSameAsZlib(Shaped(c.Shape, c.Length, seed++, c.Period), c.CallLength);
  }
}

TEST(DeflateEngine, CutsAroundWindowAndBlockBoundaries) {
  // Inputs that end just around a segment's start, and text whose blocks of
  // ZlibBlockSymbols symbols end near the end of input (the last literal and
  // an empty last block).
  constexpr std::size_t Window = DeflateWindowSize;
  for (std::size_t length : {std::size_t{1}, std::size_t{3}, Window - 1, Window, Window + 1,
                             Window + ZlibMaxDistance, 2 * Window + 300, 3 * Window + 2}) {
    ExpectSameAsZlib(Shaped(TShape::Random, length, 7), 97);
  }
  // Random bytes parse almost wholly into literals, so input length and symbol count run close
  // together, and these cuts end the input around the point where the first or second block fills.
  constexpr std::size_t Full = ZlibBlockSymbols;
  const std::vector<std::uint8_t> noise = Shaped(TShape::Random, Full * 2 + 10, 8);
  for (std::size_t cut : {Full - 1, Full, Full + 1, 2 * Full - 1, 2 * Full, 2 * Full + 1}) {
    ExpectSameAsZlib(std::vector<std::uint8_t>(noise.begin(), noise.begin() + cut), 100);
  }
}

TEST(DeflateEngine, JoinsAgainAfterAStretchWhereParsesNeverMeet) {
  // Matches of 258 keep every parse of zeros on its own phase; the text
  // after them joins again.
  std::vector<std::uint8_t> data(3 << 19, 0);
  // The input is 1.5 MiB of zeros, 1 MiB of text and 0.5 MiB of zeros, so the stretch where parses
  // can meet lies between two where they do not.
  const std::vector<std::uint8_t> text = Shaped(TShape::Text, 1 << 20, 12);
  data.insert(data.end(), text.begin(), text.end());
  data.insert(data.end(), 1 << 19, 0);
  ExpectSameAsZlib(data, 4097, {2, 8});
}

// Noise, then for each start a run of one pattern beginning that far past a
// window multiple and ending the matching end that far past a later one.
std::vector<std::uint8_t> RunsAt(const std::vector<std::size_t>& starts,
                                 const std::vector<std::size_t>& ends,
                                 const std::vector<std::uint8_t>& pattern, std::uint32_t seed) {
  constexpr std::size_t Window = DeflateWindowSize;
  std::mt19937 random(seed);
  std::vector<std::uint8_t> data;
  for (std::size_t i = 0; i < starts.size(); ++i) {
    do {
      data.push_back(static_cast<std::uint8_t>(random()));
    } while (data.size() % Window != starts[i]);
    const std::size_t end = (data.size() / Window + 2) * Window + ends[i];
    for (std::size_t k = 0; data.size() < end; ++k) data.push_back(pattern[k % pattern.size()]);
  }
  for (int i = 0; i < 300; ++i) data.push_back(static_cast<std::uint8_t>(random()));
  return data;
}

TEST(DeflateEngine, WritesZlibsBytesThroughRuns) {
  // Runs cut every step's search short (a match of 258 one pattern back);
  // their starts and ends fall at many phases against windows and segments,
  // near the input's end, across slides, and a single byte breaks them.
  constexpr std::size_t Window = DeflateWindowSize;
  constexpr std::size_t Segment = 2 * Window;
  const std::vector<std::size_t> phases = {0,
                                           1,
                                           2,
                                           3,
                                           5,
                                           129,
                                           255,
                                           256,
                                           257,
                                           258,
                                           259,
                                           4097,
                                           ZlibMaxDistance - 1,
                                           ZlibMaxDistance,
                                           Window - 1};
  std::vector<std::size_t> ends(phases.rbegin(), phases.rend());
  std::vector<std::uint8_t> random(259);
  std::mt19937 noise(5);
  for (std::uint8_t& b : random) b = static_cast<std::uint8_t>(noise());
  struct TRunCase {
    const char* Name;
    std::vector<std::uint8_t> Data;
    std::size_t CallLength;
  };
  std::vector<TRunCase> cases;
  cases.push_back({"zeros at every phase", RunsAt(phases, ends, {0}, 1), 101});
  cases.push_back({"0xA5 at every phase", RunsAt(ends, phases, {0xA5}, 2), 4097});
  cases.push_back({"two bytes", RunsAt(phases, ends, {7, 9}, 3), 1001});
  cases.push_back({"a power of two bytes", RunsAt(phases, phases, {7, 9, 7, 9}, 4), 65539});
  cases.push_back(
      {"200 random bytes", RunsAt(ends, ends, {random.begin(), random.begin() + 200}, 5), 513});
  cases.push_back({"259 bytes", RunsAt(phases, ends, random, 6), 301});
  std::vector<std::uint8_t> broken(5 * Segment + 1000, 0);
  for (std::size_t at : {std::size_t{1}, std::size_t{258}, Window - 3, Window + 255, Segment,
                         Segment + 1, 3 * Segment + 257, 3 * Segment + 258, broken.size() - 300}) {
    broken[at] = 1;
  }
  cases.push_back({"zeros broken by single bytes", broken, 100});
  // Zeros from the first byte: the loop tops after matches fall at 2 + 258 k,
  // so these end a run's last steps at each length of lookahead left.
  for (std::size_t left = DeflateMaxMatch - 2; left < DeflateMaxMatch + ZlibMinLookahead + 3;
       ++left) {
    if (left > DeflateMaxMatch + 6 && left < DeflateMaxMatch + ZlibMinLookahead - 6) continue;
    cases.push_back({"zeros to the end",
                     std::vector<std::uint8_t>(2 + 258 * (4 * Segment / 258) + left, 0),
                     Window + 1});
  }
  for (const TRunCase& c : cases) {
    SCOPED_TRACE(c.Name);
    ExpectSameAsZlib(c.Data, c.CallLength);
  }
}

TEST(DeflateEngine, GivingBackTheConsumedInputChangesNoByte) {
  // Long enough for the input to be given back in several steps.
  ExpectSameAsZlib(Shaped(TShape::Random, 6 << 20, 11), 4097, {1, 4}, true);
}

TEST(DeflateEngine, SlidesWhenTheFeedingSlidesZlib) {
  struct TSlideCase {
    std::size_t Width;
    int Slide;
  };
  const TSlideCase cases[] = {{100, 1}, {100, 2}, {60, 3}, {150, 1}, {199, 2}, {300, 1}};
  int differs = 0;
  for (const TSlideCase& c : cases) {
    // Each scanline is Width + 1 bytes, and the rows fill at most Slide + 2 windows: width 100 and
    // slide 1 give 98,304 / 101, rounded down to 973 rows.
    const std::size_t rows = (DeflateWindowSize * (c.Slide + 2)) / (c.Width + 1);
    const std::vector<std::uint8_t> data =
        testkit::SlideScanlines(c.Width, rows, {c.Slide}, 40 + static_cast<std::uint32_t>(c.Slide));
    ExpectSameAsZlib(data, c.Width + 1);
    // Counts the cases where feeding by scanline changes zlib's own output. Without such a
    // difference, the comparison above could pass on an engine that ignores call lengths.
    differs += ZlibPerCall(data, c.Width + 1) != ZlibPerCall(data, data.size());
  }
  // The cases do reach the early slide: fed at once, zlib writes other bytes.
  EXPECT_GE(differs, 5);
}

TEST(DeflateEngine, WritesZlibsBytesForTheSharedCases) {
  const std::filesystem::path folder = testkit::SharedData("deflate-cases");
  if (testkit::SharedDataAbsent(folder)) GTEST_SKIP() << folder << " is absent";
  int seen = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    if (entry.path().extension() != ".bin") continue;
    std::ifstream in(entry.path(), std::ios::binary);
    const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), {}};
    // 100-byte rows, each behind its zero filter-type byte.
    std::vector<std::uint8_t> scanlines;
    // The last row may be short: 250 bytes become rows of 101, 101 and 51, which is 253 bytes in
    // all.
    for (std::size_t i = 0; i < bytes.size(); i += 100) {
      scanlines.push_back(0);
      scanlines.insert(
          scanlines.end(), bytes.begin() + static_cast<std::ptrdiff_t>(i),
          bytes.begin() + static_cast<std::ptrdiff_t>(std::min(i + 100, bytes.size())));
    }
    // 101 is one zero byte and 100 of data, so each call carries one row.
    ExpectSameAsZlib(scanlines, 101);
    ++seen;
  }
  // A folder without .bin files fails here instead of passing with nothing compared.
  EXPECT_GT(seen, 0);
}

}  // namespace
