// One stream inflated on several threads against the single-threaded
// inflater: real kinds of data at every level and strategy, cut into many
// small ranges, give the same bytes on every thread count; a damaged or cut
// stream is never accepted where the single-threaded inflater refuses it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>

#include "deflate/ZoInflate.h"
#include "deflate/ZoInflateParallel.h"
#include "inflate_streams.h"
#include "kit/Zlib.h"

using namespace zoimage;

namespace {

using Bytes = std::vector<std::uint8_t>;

struct TData {
  std::string Name;
  Bytes Content;
};

Bytes FileBytes(const std::filesystem::path& path, std::size_t most) {
  std::ifstream file(path, std::ios::binary);
  Bytes b((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  if (b.size() > most) b.resize(most);
  return b;
}

// Headers of the system, one after the other.
Bytes Headers(std::size_t most) {
  Bytes b;
  std::error_code error;
  for (std::filesystem::recursive_directory_iterator it("/usr/include", error), end;
       !error && it != end && b.size() < most; it.increment(error)) {
    if (!it->is_regular_file(error) || it->path().extension() != ".h") continue;
    const Bytes one = FileBytes(it->path(), most - b.size());
    b.insert(b.end(), one.begin(), one.end());
  }
  return b;
}

// Rows of a smooth picture with noise, each after a filter byte and
// filtered by its left neighbour, as a PNG writer makes them.
Bytes FilteredRows(std::mt19937& random) {
  constexpr int Width = 800, Height = 300, Bpp = 3;
  Bytes b;
  for (int y = 0; y < Height; ++y) {
    b.push_back(1);
    std::uint8_t left[Bpp] = {};
    for (int x = 0; x < Width; ++x) {
      for (int c = 0; c < Bpp; ++c) {
        const auto v = static_cast<std::uint8_t>((x * (c + 1) + y * 2) / 5 + random() % 9);
        b.push_back(static_cast<std::uint8_t>(v - left[c]));
        left[c] = v;
      }
    }
  }
  return b;
}

const std::vector<TData>& Data() {
  static const std::vector<TData> data = [] {
    std::mt19937 random(182);
    std::vector<TData> d;
    const Bytes headers = Headers(700000);
    if (!headers.empty()) d.push_back({"headers", headers});
    d.push_back({"this program", FileBytes("/proc/self/exe", 700000)});
    Bytes noise(400000);
    for (auto& x : noise) x = static_cast<std::uint8_t>(random());
    d.push_back({"noise", noise});
    d.push_back({"zeros", Bytes(1000000, 0)});
    d.push_back({"filtered rows", FilteredRows(random)});
    // Text with noise between: stored, fixed and dynamic blocks side by side.
    Bytes mixed;
    for (int i = 0; i < 8; ++i) {
      const std::size_t at = (i * 97531) % (headers.size() > 70000 ? headers.size() - 70000 : 1);
      if (!headers.empty())
        mixed.insert(mixed.end(), headers.begin() + at, headers.begin() + at + 60000);
      for (int k = 0; k < 40000; ++k) mixed.push_back(static_cast<std::uint8_t>(random()));
      mixed.insert(mixed.end(), 300, 'x');
    }
    d.push_back({"mixed", mixed});
    return d;
  }();
  return data;
}

struct TCoding {
  int Level, Strategy;
};
constexpr TCoding Codings[] = {
    {1, Z_DEFAULT_STRATEGY},
    {2, Z_DEFAULT_STRATEGY},
    {3, Z_DEFAULT_STRATEGY},
    {4, Z_DEFAULT_STRATEGY},
    {5, Z_DEFAULT_STRATEGY},
    {6, Z_DEFAULT_STRATEGY},
    {7, Z_DEFAULT_STRATEGY},
    {8, Z_DEFAULT_STRATEGY},
    {9, Z_DEFAULT_STRATEGY},
    {9, Z_FILTERED},
    {9, Z_HUFFMAN_ONLY},
    {9, Z_RLE},
    {9, Z_FIXED},
};

constexpr std::int32_t ThreadCounts[] = {1, 2, 3, 8};

// The parallel inflater's answer on stream must be the single-threaded one's
// where it gives one; true when it gave one.
bool AgreesWithOneThread(const Bytes& stream, std::int32_t threads, std::size_t rangeBytes) {
  Bytes parallel;
  const bool decided = InflateParallel(stream.data(), stream.size(), parallel, threads, rangeBytes);
  if (!decided) return false;
  Bytes single;
  EXPECT_TRUE(InflateWhole(stream.data(), stream.size(), single)) << "accepted, yet refused";
  EXPECT_EQ(parallel.size(), single.size());
  EXPECT_TRUE(parallel == single);
  return true;
}

TEST(InflateParallel, EveryKindOfStreamCutSmallGivesTheSameBytesOnEveryThreadCount) {
  for (const TData& d : Data()) {
    for (const TCoding& c : Codings) {
      SCOPED_TRACE(d.Name + ", level " + std::to_string(c.Level) + ", strategy " +
                   std::to_string(c.Strategy));
      const Bytes stream = testkit::Deflate(d.Content, c.Level, 15, 0, c.Strategy);
      bool decidedOnce = false;
      for (std::int32_t threads : ThreadCounts) {
        // Ranges of a few blocks each, and on most threads also ranges
        // long enough for a chunk to go on in bytes.
        for (std::size_t range : {std::size_t{3000}, std::size_t{40000}}) {
          if (range > 3000 && threads < 8) continue;
          SCOPED_TRACE("threads " + std::to_string(threads) + ", range " + std::to_string(range));
          decidedOnce |= AgreesWithOneThread(stream, threads, range);
        }
      }
      // Streams of many dynamic blocks are decided; stored data, a run of
      // markers and single fixed blocks may be left to one thread.
      const bool dynamic = c.Strategy != Z_FIXED && d.Name != "noise" && d.Name != "zeros";
      if (dynamic && stream.size() > 100000) {
        EXPECT_TRUE(decidedOnce);
      }
    }
  }
}

TEST(InflateParallel, DamagedAndCutStreamsAreNeverAcceptedWhereOneThreadRefuses) {
  std::mt19937 random(1818);
  for (const TData& d : Data()) {
    if (d.Name == "zeros" || d.Name == "noise") continue;
    SCOPED_TRACE(d.Name);
    const Bytes stream = testkit::Deflate(Bytes(
        d.Content.begin(), d.Content.begin() + std::min<std::size_t>(d.Content.size(), 400000)));
    for (int trial = 0; trial < 60; ++trial) {
      Bytes damaged = stream;
      switch (trial % 3) {
        case 0:  // one bit flipped
          damaged[random() % damaged.size()] ^= static_cast<std::uint8_t>(1u << (random() % 8));
          break;
        case 1:  // cut short
          damaged.resize(random() % damaged.size());
          break;
        default:  // a run of bytes overwritten
          for (std::size_t at = random() % damaged.size(), n = 0; at < damaged.size() && n < 4;
               ++at, ++n) {
            damaged[at] = static_cast<std::uint8_t>(random());
          }
      }
      SCOPED_TRACE("trial " + std::to_string(trial));
      for (std::int32_t threads : ThreadCounts) {
        Bytes single;
        const bool accepted = InflateWhole(damaged.data(), damaged.size(), single);
        Bytes parallel;
        const bool decided =
            InflateParallel(damaged.data(), damaged.size(), parallel, threads, 5000);
        if (decided) {
          EXPECT_TRUE(accepted);
          EXPECT_TRUE(parallel == single);
        }
      }
    }
  }
}

// A match in the second chunk that reaches before the stream's first byte:
// its window is known when it starts on one thread (it is then decoded in
// bytes), not on eight (in markers). Never accepted where one thread
// refuses it; within reach, accepted as one thread makes it.
TEST(InflateParallel, AMatchBeforeTheStreamsFirstByteIsRefusedFromEveryChunk) {
  using namespace inflatetest;
  const auto codes = Plainly(Joined(CompleteLengths(286), CompleteLengths(30)));
  for (unsigned distance : {60u, 200u}) {
    SCOPED_TRACE("distance " + std::to_string(distance));
    std::mt19937 random(5);
    TStreamWriter w;
    w.Dynamic(false, 286, 30, codes);
    for (int i = 0; i < 100; ++i) w.Literal(static_cast<std::uint8_t>(random()));
    w.End();
    w.Dynamic(false, 286, 30, codes);
    w.Match(3, distance);
    for (int i = 0; i < 40000; ++i) w.Literal(static_cast<std::uint8_t>(random()));
    w.End();
    w.Dynamic(true, 286, 30, codes);
    w.End();
    const Bytes stream = ZlibAround(w.Deflated());
    Bytes single;
    const bool accepted = InflateWhole(stream.data(), stream.size(), single);
    EXPECT_EQ(accepted, distance <= 100);
    for (std::int32_t threads : {1, 8}) {
      Bytes parallel;
      const bool decided = InflateParallel(stream.data(), stream.size(), parallel, threads, 64);
      EXPECT_EQ(decided, accepted) << threads << " threads";
      if (decided) {
        EXPECT_TRUE(parallel == single);
      }
    }
  }
}

}  // namespace
