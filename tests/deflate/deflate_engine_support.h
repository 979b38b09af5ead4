// Test-only: zlib fed the way the writer's reference feeds it, inputs shaped
// to stress the parse, and our engine run on them.
#pragma once

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "deflate/ZoDeflate.h"
#include "kit/Zlib.h"
#include "runtime/Streams.h"

using namespace zoimage;

namespace deflate_engine {

// zlib 1.2.13 at level 9, one deflate call per callLength bytes, never
// flushed, then finished.
inline std::vector<std::uint8_t> ZlibPerCall(const std::vector<std::uint8_t>& data,
                                             std::size_t callLength) {
  return testkit::Deflate(data, 9, MAX_WBITS, std::max<std::size_t>(callLength, 1));
}

// With discard, on a copy of data that the engine may give back as it goes.
inline std::vector<std::uint8_t> Engine(const std::vector<std::uint8_t>& data,
                                        std::size_t callLength, std::int32_t threads,
                                        bool discard = false) {
  TMemoryStream dest;
  if (discard) {
    std::vector<std::uint8_t> copy = data;
    DeflateFed(copy.data(), copy.size(), callLength, &dest, threads, true);
  } else {
    DeflateFed(data.data(), data.size(), callLength, &dest, threads);
  }
  const auto* p = dest.Memory();
  return std::vector<std::uint8_t>(p, p + dest.Size());
}

// The shapes of input that take the parse down its different paths.
enum class TShape { Random, Text, Mixed, Runs, Periodic, Zeros };

inline const char* ShapeName(TShape shape) {
  static const char* const names[] = {"random", "text", "mixed", "runs", "periodic", "zeros"};
  return names[static_cast<int>(shape)];
}

// length bytes of shape from seed; period is the repeat distance of
// Periodic (near the window size), and of the runs' alphabet otherwise.
inline std::vector<std::uint8_t> Shaped(TShape shape, std::size_t length, std::uint32_t seed,
                                        std::size_t period = 32506) {
  std::mt19937 random(seed);
  std::vector<std::uint8_t> data(length);
  auto byte = [&] { return static_cast<std::uint8_t>(random()); };
  static const char* const words[] = {"static ", "const ", "int ", "return ", "(", ")",  ";\n",
                                      "{\n",     "}\n",    "  ",   "x",       "y", "_t", "0"};
  std::size_t i = 0;
  while (i < length) {
    switch (shape) {
      case TShape::Random:
        data[i++] = byte();
        break;
      case TShape::Text: {
        const std::string w = words[random() % 14];
        for (char c : w) {
          if (i < length) data[i++] = static_cast<std::uint8_t>(c);
        }
        break;
      }
      case TShape::Mixed: {
        // Stretches of noise, text and copies from far back.
        const std::size_t n = 1 + random() % 3000;
        const unsigned kind = random() % 3;
        for (std::size_t k = 0; k < n && i < length; ++k, ++i) {
          if (kind == 0 || i < 40000) {
            data[i] = kind == 0 ? byte() : static_cast<std::uint8_t>("abcab"[random() % 5]);
          } else if (kind == 1) {
            data[i] = static_cast<std::uint8_t>("abcab"[random() % 5]);
          } else {
            data[i] = data[i - 32000 - (random() % 3 == 0 ? 600 : 0)];
          }
        }
        break;
      }
      case TShape::Runs: {
        const std::uint8_t b = static_cast<std::uint8_t>(random() % 4);
        const std::size_t n = 1 + random() % 600;
        for (std::size_t k = 0; k < n && i < length; ++k) data[i++] = b;
        break;
      }
      case TShape::Periodic:
        // A random block repeated at period, now and then disturbed.
        data[i] = i < period ? byte() : data[i - period];
        if (random() % 997 == 0) data[i] = byte();
        ++i;
        break;
      case TShape::Zeros:
        data[i++] = 0;
        break;
    }
  }
  return data;
}

}  // namespace deflate_engine
