// libFuzzer: our deflate engine against zlib fed one call per scanline, on
// inputs the fuzz data describes as stretches of noise, copies from near and
// far back (around the window size), runs and literal bytes.
#include <zlib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "deflate/ZoDeflate.h"
#include "deflate/ZoDeflateFormat.h"
#include "kit/Zlib.h"
#include "runtime/Streams.h"

using namespace zoimage;

namespace {

class TReader {
 public:
  TReader(const std::uint8_t* data, std::size_t size) : FData(data), FSize(size) {}
  bool AtEnd() const { return FAt >= FSize; }
  std::uint32_t Byte() { return FAt < FSize ? FData[FAt++] : 0; }
  std::uint32_t Word() { return Byte() | Byte() << 8; }

 private:
  const std::uint8_t* FData;
  std::size_t FSize;
  std::size_t FAt = 0;
};

constexpr std::size_t MaxLength = 400000;

std::vector<std::uint8_t> Build(TReader& in, std::uint32_t seed) {
  std::mt19937 random(seed);
  std::vector<std::uint8_t> out;
  while (!in.AtEnd() && out.size() < MaxLength) {
    const std::uint32_t op = in.Byte();
    const std::size_t n = 1 + (in.Word() % 20000);
    switch (op % 5) {
      case 0:  // noise
        for (std::size_t i = 0; i < n; ++i) out.push_back(static_cast<std::uint8_t>(random()));
        break;
      case 1: {  // a copy from back there, near the window's reach when asked
        const std::uint32_t pick = in.Word();
        std::size_t distance =
            (op & 8) ? ZlibMaxDistance + (pick % 600) - 300 : 1 + pick % DeflateWindowSize;
        if (out.empty()) break;
        distance = std::min(distance, out.size());
        for (std::size_t i = 0; i < n; ++i) out.push_back(out[out.size() - distance]);
        break;
      }
      case 2:  // a run
        out.insert(out.end(), n, static_cast<std::uint8_t>(in.Byte() & 3));
        break;
      case 3:  // text-like: a few letters
        for (std::size_t i = 0; i < n; ++i) {
          out.push_back(static_cast<std::uint8_t>("ab c\n"[random() % 5]));
        }
        break;
      default:  // the fuzz data's own bytes
        for (std::size_t i = 0; i < n % 64 && !in.AtEnd(); ++i) {
          out.push_back(static_cast<std::uint8_t>(in.Byte()));
        }
        break;
    }
  }
  if (out.size() > MaxLength) out.resize(MaxLength);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  TReader in(data, size);
  const std::int32_t threads = 1 + static_cast<std::int32_t>(in.Byte() % 8);
  const std::size_t callLength = 1 + in.Word() % 5000;
  const std::vector<std::uint8_t> input = Build(in, in.Word());
  const std::vector<std::uint8_t> expected = testkit::Deflate(input, 9, MAX_WBITS, callLength);
  TMemoryStream dest;
  DeflateFed(input.data(), input.size(), callLength, &dest, threads);
  const auto n = static_cast<std::size_t>(dest.Size());
  if (n != expected.size() || !std::equal(expected.begin(), expected.end(), dest.Memory())) {
    std::fprintf(stderr, "engine differs from zlib: %zu bytes in calls of %zu, %d threads\n",
                 input.size(), callLength, threads);
    std::abort();
  }
  return 0;
}
