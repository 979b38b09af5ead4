// Test-only: zlib fed the way the writer's reference feeds it, and our engine
// run on the kit's shaped inputs.
#pragma once

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "deflate/ZoDeflate.h"
#include "kit/DeflateInputs.h"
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

// The kit's shaped inputs.
using testkit::Shaped;
using testkit::ShapeName;
using testkit::TShape;

}  // namespace deflate_engine
