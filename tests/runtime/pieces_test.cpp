/*
 * Checks the helpers that split long transfers into pieces and repeat partial ones. ForEachPiece
 * is tested on offsets and lengths alone, the 64-bit stream calls on real bytes, and MoveWhole on
 * a simulated source that hands out a limited amount per call.
 */
#include "runtime/Pieces.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "runtime/Exceptions.h"
#include "runtime/Streams.h"
#include "support/Support.h"

using namespace zoimage;

namespace {

using TPieces = std::vector<std::pair<std::int64_t, std::int32_t>>;

// The table uses this as the offset of the second full piece, so it relies on MaxPieceBytes being
// the same value. Being 64-bit, it can be multiplied by 4 without overflow.
constexpr std::int64_t GiB = std::int64_t{1} << 30;

TEST(Pieces, CoverTheCountInOrderWithinTheLargestPiece) {
  const struct {
    std::int64_t Total;
    std::int32_t MaxPiece;
    TPieces Expected;
  } cases[] = {
      {0, MaxPieceBytes, {}},
      {-7, MaxPieceBytes, {}},
      {1, MaxPieceBytes, {{0, 1}}},
      {10, 4, {{0, 4}, {4, 4}, {8, 2}}},
      {8, 4, {{0, 4}, {4, 4}}},
      {2 * GiB, MaxPieceBytes, {{0, MaxPieceBytes}, {GiB, MaxPieceBytes}}},
      // Beyond 32 bits: no piece wraps, the last one takes the rest.
      {4 * GiB + 3,
       MaxPieceBytes,
       {{0, MaxPieceBytes},
        {GiB, MaxPieceBytes},
        {2 * GiB, MaxPieceBytes},
        {3 * GiB, MaxPieceBytes},
        {4 * GiB, 3}}},
  };
  for (const auto& c : cases) {
    // The callback only records each piece, so totals of several GiB need no such memory.
    TPieces got;
    ForEachPiece(
        c.Total, [&](std::int64_t at, std::int32_t n) { got.emplace_back(at, n); }, c.MaxPiece);
    EXPECT_EQ(got, c.Expected) << c.Total << " in pieces of " << c.MaxPiece;
  }
}

TEST(Pieces, SixtyFourBitTransfersMoveEveryByteAndFailWhenShort) {
  std::string bytes(300000, '\0');
  // The pattern repeats every 251 bytes, a prime, so data shifted by a power of two would not
  // match.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 131 % 251);
  TMemoryStream s;
  s.WriteExactly64(bytes.data(), static_cast<std::int64_t>(bytes.size()));
  s.WriteExactly64(bytes.data(), 0);
  ASSERT_EQ(s.Size(), static_cast<std::int64_t>(bytes.size()));
  s.SetPosition(0);
  std::string back(bytes.size(), '\0');
  s.ReadExactly64(back.data(), static_cast<std::int64_t>(back.size()));
  // Compared as a bool so that a mismatch does not print 300000 bytes.
  EXPECT_TRUE(back == bytes);
  s.SetPosition(1);
  // From position 1 only 299999 of the 300000 bytes remain.
  EXPECT_THROW(s.ReadExactly64(back.data(), static_cast<std::int64_t>(back.size())), EReadError);

  TRefusingOutput refusing;
  std::string why;
  // The skip comes after the memory checks, so those run even where no refusing output is
  // available.
  if (!refusing.Available(&why)) GTEST_SKIP() << why;
  TFileStream full(refusing.Path(), fmCreate);
  refusing.WaitUntilRefusing();
  EXPECT_THROW(full.WriteExactly64(bytes.data(), 2), EWriteError);
}

// The file transfers: calls that move a few bytes each go on to the count,
// and the first that moves none ends it, as at an end or a failure.
TEST(Pieces, MoveWholeGoesOnUntilTheCountOrACallThatMovesNothing) {
  const struct {
    std::int32_t Count, PerCall, Available, Moved, Calls;
  } cases[] = {
      {10, 10, 100, 10, 1}, {10, 3, 100, 10, 4}, {10, 3, 7, 7, 4},
      {10, 3, 0, 0, 1},     {0, 3, 100, 0, 0},   {10, 1, 10, 10, 10},
  };
  for (const auto& c : cases) {
    std::vector<std::int32_t> offsets;
    std::int32_t available = c.Available;
    // With count 10, 3 per call and 7 available, the calls move 3, 3, 1 and 0: four calls, 7
    // moved. When the count is reached, no further call follows.
    const std::int32_t moved = MoveWhole(c.Count, [&](std::int32_t offset, std::int32_t rest) {
      offsets.push_back(offset);
      const std::int32_t n = std::min({rest, c.PerCall, available});
      available -= n;
      return n;
    });
    EXPECT_EQ(moved, c.Moved) << c.Count << " by " << c.PerCall << " of " << c.Available;
    EXPECT_EQ(static_cast<std::int32_t>(offsets.size()), c.Calls) << c.Count << " by " << c.PerCall;
    // Each call must start where the previous one ended. In that example the fourth offset is
    // min(9, 7) = 7.
    for (std::size_t k = 0; k < offsets.size(); ++k) {
      EXPECT_EQ(offsets[k],
                std::min<std::int32_t>(static_cast<std::int32_t>(k) * c.PerCall, c.Moved));
    }
  }
}

}  // namespace
