// The block coder against zlib: every block zlib wrote, taken apart into its
// symbols, is coded again and must give zlib's bits, and the blocks joined
// must give zlib's whole stream.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "deflate/ZoDeflateBlocks.h"
#include "deflate/deflate_tokens.h"
#include "kit/DeflateInputs.h"
#include "kit/Zlib.h"
#include "kit/ZlibBlockWriter.h"
#include "runtime/Streams.h"

using namespace zoimage;
using testkit::TZlibBlockWriter;

namespace {

using TBytes = std::vector<std::uint8_t>;

using testkit::Shaped;
using testkit::TShape;

// Two literals and 16,381 matches of 258 bytes cover 2 + 16,381 * 258 = 4,226,300 zeros in exactly
// 16,383 symbols. There are two literals because zlib's match search takes position 0 for no
// match, so the first copy can only start at byte 2.
constexpr std::size_t ZerosToAFullBlock = 4226300;

struct TInputCase {
  const char* Name;
  TBytes (*Make)();
};

const TInputCase InputCases[] = {
    {"empty", [] { return TBytes{}; }},
    {"one byte", [] { return TBytes{42}; }},
    {"three bytes",
     [] {
       return TBytes{1, 2, 3};
     }},
    {"short text", [] { return Shaped(TShape::Text, 300, 1); }},
    {"random", [] { return Shaped(TShape::Random, 300000, 2); }},
    {"random small alphabet", [] { return Shaped(TShape::Random, 200000, 3, 5); }},
    {"two values", [] { return Shaped(TShape::Random, 200000, 4, 2); }},
    {"geometric", [] { return Shaped(TShape::Geometric, 400000, 5, 50); }},
    {"steep geometric", [] { return Shaped(TShape::Geometric, 400000, 6, 30); }},
    {"words", [] { return Shaped(TShape::Text, 600000, 7); }},
    {"runs", [] { return Shaped(TShape::Runs, 600000, 8); }},
    {"far copies", [] { return Shaped(TShape::FarCopies, 600000, 9); }},
    {"zeros", [] { return TBytes(1 << 20, 0); }},
    // 16,383 symbols end exactly at the input's end: an empty last block.
    {"zeros to a full block", [] { return TBytes(ZerosToAFullBlock, 0); }},
    {"mixed",
     [] {
       TBytes out = Shaped(TShape::Text, 100000, 10);
       const TBytes r = Shaped(TShape::Random, 70000, 11);
       out.insert(out.end(), r.begin(), r.end());
       const TBytes w = Shaped(TShape::Runs, 100000, 12);
       out.insert(out.end(), w.begin(), w.end());
       return out;
     }},
};

// Bit i of data.
int BitAt(const std::uint8_t* data, std::uint64_t i) { return (data[i / 8] >> (i % 8)) & 1; }

// The blocks of a decoded stream, ready for the coder. A stored block keeps
// no symbols, so it gets its bytes as literals: zlib's parse of bytes it
// chose to store has next to no matches, and the choice stays the same.
struct TRecodedStream {
  // The blocks hold bare pointers into Decoded and Literals, so both must stay unchanged as long
  // as Blocks is used, and a copied stream would still point into the one it came from.
  TDecodedStream Decoded;
  std::vector<std::vector<TDeflateSymbol>> Literals;
  std::vector<TDeflateBlock> Blocks;

  explicit TRecodedStream(const TBytes& z) : Decoded(DecodeDeflateTokens(z, true)) {
    Literals.resize(Decoded.Blocks.size());
    for (std::size_t b = 0; b < Decoded.Blocks.size(); ++b) {
      const TDecodedBlock& decoded = Decoded.Blocks[b];
      TDeflateBlock block{};
      block.Input = Decoded.Output.data() + decoded.InputOffset;
      block.InputLength = decoded.InputLength;
      // Every block may be stored, so nothing here hints at the kind zlib picked; the plan has to
      // reach it from the block's contents.
      block.StoredAllowed = true;
      block.Last = decoded.Last;
      if (decoded.Kind == TDeflateBlockKind::Stored) {
        for (std::uint32_t i = 0; i < decoded.InputLength; ++i) {
          Literals[b].push_back({0, block.Input[i]});
        }
        // Taken after the last push_back, since growing the vector could move its storage and
        // leave an earlier pointer dangling.
        block.Symbols = Literals[b].data();
        block.SymbolCount = static_cast<std::int32_t>(Literals[b].size());
      } else {
        block.Symbols = decoded.Symbols.data();
        block.SymbolCount = static_cast<std::int32_t>(decoded.Symbols.size());
      }
      Blocks.push_back(block);
    }
  }
};

// The first byte where a and b differ, or -1.
std::ptrdiff_t FirstDifference(const TBytes& a, const TBytes& b) {
  const auto n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (a[i] != b[i]) return static_cast<std::ptrdiff_t>(i);
  }
  // With no difference in the shared part, the shorter length is where they part: {1, 2} against
  // {1, 2, 3} gives 2.
  return a.size() == b.size() ? -1 : static_cast<std::ptrdiff_t>(n);
}

class BlockCoder : public testing::TestWithParam<TInputCase> {};

// Takes each block alone, emitted at the bit offset zlib's block had within its byte. The checks
// go from kind to bit length to single bits, and each ASSERT stops the test, so the first failure
// names the coarsest difference.
TEST_P(BlockCoder, RecodesEveryBlockZlibWroteBitForBit) {
  const TBytes input = GetParam().Make();
  const TBytes z = testkit::Deflate(input);
  const TRecodedStream stream(z);
  ASSERT_EQ(stream.Decoded.Error, "");
  ASSERT_EQ(stream.Decoded.Output, input);
  const std::uint8_t* deflate = z.data() + stream.Decoded.DeflateOffset;
  for (std::size_t b = 0; b < stream.Blocks.size(); ++b) {
    const TDecodedBlock& decoded = stream.Decoded.Blocks[b];
    const TDeflateBlock& block = stream.Blocks[b];
    TDeflateBlockPlan plan;
    PlanDeflateBlock(block, plan);
    ASSERT_EQ(static_cast<int>(plan.Kind), static_cast<int>(decoded.Kind)) << "block " << b;
    const auto startBit = static_cast<unsigned>(decoded.StartBit % 8);
    const std::uint64_t bits = DeflateBlockBits(plan, startBit);
    ASSERT_EQ(bits, decoded.EndBit - decoded.StartBit) << "block " << b;
    // One byte more than the whole ones, filled with a marker. From start bit 3, 30 bits reach bit
    // 33: four whole bytes are written, the fifth must keep 0xA5, and the one bit left over comes
    // back in the tail.
    TBytes out((startBit + bits) / 8 + 1, 0xA5);
    const std::uint8_t tail = EmitDeflateBlock(block, plan, startBit, out.data());
    const std::uint64_t whole = (startBit + bits) / 8;
    // Bytes past the whole ones are the caller's; the tail holds the rest.
    ASSERT_EQ(out[whole], 0xA5) << "block " << b;
    out[whole] = tail;
    for (std::uint64_t i = 0; i < bits; ++i) {
      ASSERT_EQ(BitAt(out.data(), startBit + i), BitAt(deflate, decoded.StartBit + i))
          << "block " << b << " bit " << i << " of " << bits;
    }
    // The low startBit bits of the first byte belong to the block before and must come out zero,
    // so that its tail can be merged in. For start bit 3 the mask is 7.
    if (startBit > 0 && whole > 0) {
      EXPECT_EQ(out[0] & ((1u << startBit) - 1), 0u);
    }
    EXPECT_EQ(tail >> ((startBit + bits) % 8), 0u);
  }
}

TEST_P(BlockCoder, JoinedBlocksAreZlibsStream) {
  const TBytes input = GetParam().Make();
  const TBytes z = testkit::Deflate(input);
  const TRecodedStream stream(z);
  ASSERT_EQ(stream.Decoded.Error, "");
  const std::vector<TDeflateBlock>& blocks = stream.Blocks;
  // All at once on several threads, and one block per call on one.
  for (const std::int32_t batch : {static_cast<std::int32_t>(blocks.size()), 1}) {
    TMemoryStream out;
    TZlibBlockWriter writer(&out);
    for (std::size_t i = 0; i < blocks.size(); i += static_cast<std::size_t>(batch)) {
      const auto n = std::min<std::size_t>(static_cast<std::size_t>(batch), blocks.size() - i);
      // The output must not depend on how blocks are grouped or on the thread count. A stream of
      // one block makes both batches 1, so that input runs on one thread both times.
      writer.AddBlocks(blocks.data() + i, static_cast<std::int32_t>(n), batch == 1 ? 1 : 4);
    }
    writer.Finish();
    const TBytes ours(out.Memory(), out.Memory() + out.Size());
    EXPECT_EQ(FirstDifference(ours, z), -1)
        << "batch " << batch << ", " << ours.size() << " bytes for zlib's " << z.size();
  }
}

// GoogleTest accepts only letters, digits and underscores in parameter names, so blanks are
// replaced: "short text" becomes short_text. Names must still be unique after the change.
INSTANTIATE_TEST_SUITE_P(ZlibOutput, BlockCoder, testing::ValuesIn(InputCases),
                         [](const testing::TestParamInfo<TInputCase>& info) {
                           std::string name;
                           for (const char* c = info.param.Name; *c != 0; ++c) {
                             name += *c == ' ' ? '_' : *c;
                           }
                           return name;
                         });

// Pins ZerosToAFullBlock to its purpose. zlib closes a full block before it knows that the input
// has ended, so it still owes a last block, here with no symbols. One more zero would put a
// literal into that block.
TEST(BlockCoderCases, ZerosToAFullBlockEndWithAnEmptyLastBlock) {
  const TDecodedStream stream =
      DecodeDeflateTokens(testkit::Deflate(TBytes(ZerosToAFullBlock, 0)), true);
  ASSERT_EQ(stream.Error, "");
  ASSERT_EQ(stream.Blocks.size(), 2u);
  EXPECT_EQ(stream.Blocks[0].Symbols.size(), ZlibBlockSymbols);
  EXPECT_TRUE(stream.Blocks[1].Symbols.empty());
}

// A block of bytes coded as literals.
struct TLiteralBlock {
  TBytes Bytes;
  std::vector<TDeflateSymbol> Symbols;
  // Points into Bytes and Symbols. Copies of Block alone stay valid while this object lives, but a
  // copy of the whole object would keep pointing into the original's vectors.
  TDeflateBlock Block{};

  TLiteralBlock(TBytes bytes, bool storedAllowed, bool last) : Bytes(std::move(bytes)) {
    for (const std::uint8_t b : Bytes) Symbols.push_back({0, b});
    Block.Symbols = Symbols.data();
    Block.SymbolCount = static_cast<std::int32_t>(Symbols.size());
    Block.Input = Bytes.data();
    Block.InputLength = static_cast<std::uint32_t>(Bytes.size());
    Block.StoredAllowed = storedAllowed;
    Block.Last = last;
  }
};

TEST(BlockCoderCases, StoredBlockPadsToAByteFromEveryStartBit) {
  for (const bool last : {false, true}) {
    const TLiteralBlock literal(Shaped(TShape::Random, 5000, 21), true, last);
    TDeflateBlockPlan plan;
    PlanDeflateBlock(literal.Block, plan);
    ASSERT_EQ(plan.Kind, TDeflateBlockKind::Stored);
    for (unsigned startBit = 0; startBit < 8; ++startBit) {
      SCOPED_TRACE("start bit " + std::to_string(startBit) + (last ? ", last" : ""));
      // Three header bits, then zeros up to the next byte. From start bit 5 the header ends on the
      // boundary and this is 3; from start bit 6 it ends at bit 9, needs 7 bits of padding, and
      // this is 10.
      const std::uint64_t header = 3 + (8 - (startBit + 3) % 8) % 8;
      const std::uint64_t bits = DeflateBlockBits(plan, startBit);
      ASSERT_EQ(bits, header + 32 + 8 * 5000);
      TBytes out((startBit + bits) / 8, 0xA5);
      EXPECT_EQ(EmitDeflateBlock(literal.Block, plan, startBit, out.data()), 0);
      // Header bits (last flag, type 0), zero padding, LEN, NLEN, the bytes.
      EXPECT_EQ(out[0], (last ? 1u : 0u) << startBit) << int{out[0]};
      // LEN starts at the first whole byte after the header: byte 1 for start bits 0 to 5, byte 2
      // for 6 and 7, where the header fills or enters the byte boundary and padding runs through a
      // second byte.
      const std::size_t at = (startBit + 3 + 7) / 8;
      if (at == 2) {
        EXPECT_EQ(out[1], 0);
      }
      EXPECT_EQ(out[at] | (out[at + 1] << 8), 5000);
      EXPECT_EQ(out[at + 2] | (out[at + 3] << 8), 0xFFFF ^ 5000);
      EXPECT_TRUE(std::equal(literal.Bytes.begin(), literal.Bytes.end(), out.begin() + at + 4));
    }
  }
  // Once its first byte has left the window, a block is coded even at a loss.
  const TLiteralBlock gone(Shaped(TShape::Random, 5000, 21), false, false);
  TDeflateBlockPlan plan;
  PlanDeflateBlock(gone.Block, plan);
  EXPECT_NE(plan.Kind, TDeflateBlockKind::Stored);
}

// Blocks of every kind one after another from every start bit: zlib reads
// back the bytes.
TEST(BlockCoderCases, MixedBlocksJoinIntoAStreamZlibReads) {
  std::mt19937 rng(5);
  std::vector<TLiteralBlock> literals;
  literals.reserve(60);
  std::vector<TDeflateBlockKind> kinds;
  TBytes input;
  for (int i = 0; i < 60; ++i) {
    const auto seed = static_cast<std::uint32_t>(100 + i);
    TBytes bytes;
    bool storedAllowed = true;
    switch (rng() % 5) {
      case 0:
        bytes = Shaped(TShape::Random, 1 + rng() % 3000, seed);
        break;  // stored
      case 1:
        bytes = Shaped(TShape::Random, 1 + rng() % 3000, seed);
        storedAllowed = false;
        break;
      case 2:
        bytes = Shaped(TShape::Text, 1 + rng() % 5000, seed);
        break;  // dynamic
      case 3:
        bytes = TBytes(1 + rng() % 3, static_cast<std::uint8_t>(rng()));
        break;  // static
      default:
        break;  // empty
    }
    input.insert(input.end(), bytes.begin(), bytes.end());
    // Only block 59 is marked last; an earlier mark would make zlib stop there.
    literals.emplace_back(std::move(bytes), storedAllowed, i == 59);
    TDeflateBlockPlan plan;
    PlanDeflateBlock(literals.back().Block, plan);
    kinds.push_back(plan.Kind);
  }
  for (const auto kind :
       {TDeflateBlockKind::Stored, TDeflateBlockKind::Static, TDeflateBlockKind::Dynamic}) {
    EXPECT_NE(std::count(kinds.begin(), kinds.end(), kind), 0);
  }
  std::vector<TDeflateBlock> blocks;
  for (const TLiteralBlock& l : literals) blocks.push_back(l.Block);
  TMemoryStream out;
  TZlibBlockWriter writer(&out);
  // Two calls with different thread counts: block 25 has to continue at whatever bit block 24
  // ended on, across the call boundary.
  writer.AddBlocks(blocks.data(), 25, 3);
  writer.AddBlocks(blocks.data() + 25, 35, 8);
  writer.Finish();
  const TBytes z(out.Memory(), out.Memory() + out.Size());
  bool complete = false;
  EXPECT_TRUE(testkit::Inflate(z, &complete) == input);
  EXPECT_TRUE(complete);
  const TDecodedStream decoded = DecodeDeflateTokens(z, true);
  ASSERT_EQ(decoded.Error, "");
  ASSERT_EQ(decoded.Blocks.size(), kinds.size());
  for (std::size_t i = 0; i < kinds.size(); ++i) EXPECT_EQ(decoded.Blocks[i].Kind, kinds[i]) << i;
}

// Literal counts 1, 2, 3, 5, 8, ... beside the end code's 1 make a chain 18
// levels deep; the lengths are cut to 15 and still form a complete code.
TEST(BlockCoderCases, DeepLiteralTreeIsCutToFifteenBits) {
  TBytes bytes;
  // a runs through 1, 2, 3, 5, 8 up to 4,181, which makes 10,944 bytes in all. b is the next
  // count, so b - a after the update gives the old b. The factor 13 spreads the 18 byte values
  // from 0 to 221 without a repeat.
  for (int v = 0, a = 1, b = 2; v < 18; ++v, b = a + b, a = b - a) {
    bytes.insert(bytes.end(), static_cast<std::size_t>(a), static_cast<std::uint8_t>(v * 13));
  }
  std::shuffle(bytes.begin(), bytes.end(), std::mt19937(3));
  const TLiteralBlock literal(bytes, true, true);
  TDeflateBlockPlan plan;
  PlanDeflateBlock(literal.Block, plan);
  ASSERT_EQ(plan.Kind, TDeflateBlockKind::Dynamic);
  // The lengths of a complete prefix code give a sum of 2^-length of exactly 1; lengths 1, 2 and 2
  // give 0.5 + 0.25 + 0.25. With no length over 15, each term and sum is exact in a double, so
  // testing for equality works.
  double kraft = 0;
  int longest = 0;
  for (int n = 0; n < plan.LiteralCount; ++n) {
    // Length 0 means the symbol is unused; counted, it would add a full 1 to the sum.
    if (plan.LiteralLengths[n] == 0) continue;
    longest = std::max<int>(longest, plan.LiteralLengths[n]);
    kraft += std::ldexp(1.0, -plan.LiteralLengths[n]);
  }
  EXPECT_EQ(longest, 15);
  EXPECT_EQ(kraft, 1.0);
  TMemoryStream out;
  TZlibBlockWriter writer(&out);
  writer.AddBlocks(&literal.Block, 1, 1);
  writer.Finish();
  const TBytes z(out.Memory(), out.Memory() + out.Size());
  EXPECT_TRUE(testkit::Inflate(z) == bytes);
}

}  // namespace
