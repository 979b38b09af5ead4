// A 64-bit byte count run through calls whose counts are signed 32-bit, and
// a count of bytes run through calls that may each move fewer.
#pragma once

#include <cstdint>

namespace zoimage {

// The largest piece handed to one 32-bit counted call: a power of two, so
// that pieces of a page-aligned block stay page-aligned.
inline constexpr std::int32_t MaxPieceBytes = std::int32_t{1} << 30;

// Calls take(offset, count) for consecutive pieces of [0, total), in order,
// each of 1 to maxPiece bytes; no call for total <= 0.
template <typename TakePiece>
void ForEachPiece(std::int64_t total, TakePiece&& take, std::int32_t maxPiece = MaxPieceBytes) {
  for (std::int64_t done = 0; done < total;) {
    const std::int64_t rest = total - done;
    const std::int32_t count = rest < maxPiece ? static_cast<std::int32_t>(rest) : maxPiece;
    take(done, count);
    done += count;
  }
}

// Calls move(offset, rest) until count bytes have moved, each call moving
// up to rest bytes from offset on and returning how many it moved; one that
// moves none (an end, a closed pipe, a failure) is the last. The number
// moved. The file transfers of every platform go this way.
template <typename TMove>
std::int32_t MoveWhole(std::int32_t count, TMove&& move) {
  std::int32_t done = 0;
  while (done < count) {
    const std::int32_t n = move(done, count - done);
    if (n <= 0) break;
    done += n;
  }
  return done;
}

}  // namespace zoimage
