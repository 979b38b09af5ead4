// A 64-bit byte count run through calls whose counts are signed 32-bit.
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

}  // namespace zoimage
