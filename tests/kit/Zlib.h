// zlib itself, the independent reference for our streams: one deflate call
// and an inflate loop.
#pragma once

#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

namespace testkit {

// data through zlib with the writer's parameters but level and window bits
// (negative: raw deflate): fed callLength bytes per deflate call without
// flushing (0: all in one call), then finished. Throws std::runtime_error
// when zlib refuses.
std::vector<std::uint8_t> Deflate(const std::vector<std::uint8_t>& data, int level = 9,
                                  int windowBits = MAX_WBITS, std::size_t callLength = 0);

// Inflates as much as the stream gives, up to limit bytes. *complete: the
// stream ended exactly where the input does.
std::vector<std::uint8_t> Inflate(const std::vector<std::uint8_t>& compressed,
                                  bool* complete = nullptr,
                                  std::size_t limit = std::numeric_limits<std::size_t>::max(),
                                  int windowBits = MAX_WBITS);

}  // namespace testkit
