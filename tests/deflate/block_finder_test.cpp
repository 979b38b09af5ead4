// The block finder alone: in zlib's own streams it finds every dynamic
// block's start and nothing before it, as zlib's inflate reports the block
// ends; in a stream of heads made to pass every test but the last it gives
// up within its budget, and the parallel inflater leaves the stream to one
// thread, which makes zlib's bytes.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "deflate/ZoBlockFinder.h"
#include "deflate/ZoInflateParallel.h"
#include "deflate/ZoInflateSource.h"
#include "inflate_streams.h"
#include "kit/Zlib.h"
#include "runtime/Streams.h"

using namespace zoimage;
using namespace inflatetest;

namespace {

// Words of a vocabulary of random letters in a random order: text that
// zlib writes in many dynamic blocks.
Bytes Text(std::size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::vector<std::string> words(3000);
  for (std::string& w : words) {
    for (unsigned n = 2 + random() % 8; n > 0; --n)
      w.push_back(static_cast<char>('a' + random() % 26));
    w.push_back(random() % 9 == 0 ? '\n' : ' ');
  }
  Bytes b;
  while (b.size() < size) {
    const std::string& w = words[random() % words.size()];
    b.insert(b.end(), w.begin(), w.end());
  }
  return b;
}

// Where zlib's inflate finds each block to start: the bit after each end
// of block, with the block's 3 head bits.
struct TBlockStart {
  std::uint64_t Bit;
  unsigned Head;
};
std::vector<TBlockStart> BlockStarts(const Bytes& stream) {
  std::vector<TBlockStart> starts;
  z_stream z{};
  EXPECT_EQ(inflateInit(&z), Z_OK);
  Bytes out(1 << 16);
  z.next_in = const_cast<Bytef*>(stream.data());
  z.avail_in = static_cast<uInt>(stream.size());
  for (;;) {
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    const int ret = inflate(&z, Z_BLOCK);
    if (ret == Z_STREAM_END || (ret != Z_OK && ret != Z_BUF_ERROR)) break;
    if ((z.data_type & 128) != 0 && (z.data_type & 64) == 0) {
      const std::uint64_t bit = std::uint64_t{z.total_in} * 8 - (z.data_type & 7);
      const std::uint64_t at = bit / 8;
      const unsigned shift = static_cast<unsigned>(bit % 8);
      const unsigned two = stream[at] | (at + 1 < stream.size() ? stream[at + 1] << 8 : 0);
      starts.push_back({bit, (two >> shift) & 7});
    }
  }
  inflateEnd(&z);
  return starts;
}

TEST(BlockFinder, FindsEveryDynamicBlockStartAndNoFalseOneBefore) {
  for (int level : {6, 9}) {
    SCOPED_TRACE("level " + std::to_string(level));
    const Bytes stream = testkit::Deflate(Text(1000000, 7), level);
    const std::vector<TBlockStart> starts = BlockStarts(stream);
    ASSERT_GT(starts.size(), 10u);
    std::uint64_t from = 2;  // the search for each block begins past the one before
    int found = 0;
    for (const TBlockStart& s : starts) {
      // A dynamic block that is not the final one (the mask's first bits).
      if (s.Head != 4) continue;
      const TBlockSearch search = FindBlockStart(stream.data(), stream.size(), from, stream.size());
      EXPECT_FALSE(search.GaveUp);
      EXPECT_EQ(search.Start, s.Bit);
      EXPECT_EQ(search.FailedTrials, 0u);
      from = s.Bit / 8 + 1;
      ++found;
    }
    EXPECT_GT(found, 10);
  }
}

// Byte-aligned heads that pass the mask, the precode and the codes, then a
// block of literals whose end is followed by block type 3: every one fails
// only after its trial has read the whole block.
Bytes LateFailingHeads(std::size_t size) {
  std::mt19937 random(23);
  TStreamWriter w;
  while (w.BitCount() < 8 * size) {
    w.Dynamic(false, 257, 1, Plainly(Joined(CompleteLengths(257), Bytes{1})));
    for (int i = 0; i < 20000; ++i) w.Literal(static_cast<std::uint8_t>(random()));
    w.End();
    w.Bits(7, 3);
    w.ToByte();
  }
  return w.Deflated();
}

TEST(BlockFinder, GivesUpOnHeadsThatFailLateWithinItsBudget) {
  const Bytes heads = LateFailingHeads(std::size_t{2} << 20);
  // A candidate begun within the budget goes to its end: its head's work
  // and a whole trial of codewords of up to 15 bits.
  constexpr std::uint64_t OneCandidate = BlockHeadWork + 2000 + 15 * BlockTrialSymbols;
  for (std::size_t range : {BlockSearchLeastBytes, std::size_t{1} << 20, std::size_t{2} << 20}) {
    SCOPED_TRACE("range " + std::to_string(range));
    const TBlockSearch search = FindBlockStart(heads.data(), heads.size(), 1, range);
    EXPECT_TRUE(search.GaveUp);
    EXPECT_EQ(search.Start, NoStart);
    EXPECT_LE(search.FailedTrials, MostFailedTrials + 1);
    EXPECT_LE(search.Work, BlockSearchBitsPerByte * range + OneCandidate);
  }
}

TEST(BlockFinder, AStreamThatDefeatsTheSearchGoesToOneThreadWithZlibsBytes) {
  // A first block of text, then the heads as stored data, then the end.
  const Bytes heads = LateFailingHeads(std::size_t{1} << 20);
  TStreamWriter w;
  w.Dynamic(false, 257, 1, Plainly(Joined(CompleteLengths(257), Bytes{1})));
  w.Literals("text before the heads");
  w.End();
  for (std::size_t at = 0; at < heads.size(); at += DeflateMaxStoredLength) {
    const auto end = heads.begin() +
                     static_cast<std::ptrdiff_t>(std::min<std::size_t>(heads.size(), at + 65535));
    w.Stored(false, Bytes(heads.begin() + static_cast<std::ptrdiff_t>(at), end));
  }
  w.Head(true, 1);
  w.End();
  const Bytes stream = ZlibAround(w.Deflated());
  const testkit::TInflateVerdict zlib = testkit::InflateVerdict(stream.data(), stream.size());
  ASSERT_TRUE(zlib.Ended);

  TParallelInflateReader parallel(stream.data(), stream.size(), 4, BlockSearchLeastBytes);
  EXPECT_FALSE(parallel.Start());

  TMemoryStream memory;
  memory.WriteExactly(stream.data(), static_cast<std::int32_t>(stream.size()));
  TInflateSourceSettings settings;
  settings.Threads = 4;
  settings.ParallelFrom = 0;
  settings.ParallelRange = BlockSearchLeastBytes;
  TInflateSource source(&memory, settings);
  EXPECT_EQ(source.Stage(), TInflateSource::TStage::Ours);
  Bytes made(zlib.Bytes.size() + 1);
  std::size_t got = 0;
  while (std::size_t n = source.Read(made.data() + got, made.size() - got)) got += n;
  made.resize(got);
  EXPECT_TRUE(made == zlib.Bytes);
  source.Finish();
}

}  // namespace
