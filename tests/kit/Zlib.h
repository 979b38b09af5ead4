// zlib itself, the independent reference for our streams: one deflate call
// and an inflate loop.
#pragma once

#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

namespace testkit {

// data through zlib with the writer's parameters but level, window bits
// (negative: raw deflate) and strategy: fed callLength bytes per deflate call
// without flushing (0: all in one call), then finished. Throws
// std::runtime_error when zlib refuses.
std::vector<std::uint8_t> Deflate(const std::vector<std::uint8_t>& data, int level = 9,
                                  int windowBits = MAX_WBITS, std::size_t callLength = 0,
                                  int strategy = Z_DEFAULT_STRATEGY);

// Inflates as much as the stream gives, up to limit bytes. *complete: the
// stream ended exactly where the input does.
std::vector<std::uint8_t> Inflate(const std::vector<std::uint8_t>& compressed,
                                  bool* complete = nullptr,
                                  std::size_t limit = std::numeric_limits<std::size_t>::max(),
                                  int windowBits = MAX_WBITS);

// zlib's verdict on a zlib stream given whole, as our inflater must reach
// it: Ended when inflate reached the stream's end (its checksum matched),
// Bytes what it made up to limit, also before a refusal, Consumed the input
// it took.
struct TInflateVerdict {
  bool Ended = false;
  std::vector<std::uint8_t> Bytes;
  std::size_t Consumed = 0;
};
TInflateVerdict InflateVerdict(const std::uint8_t* stream, std::size_t size,
                               std::size_t limit = std::numeric_limits<std::size_t>::max());

}  // namespace testkit
