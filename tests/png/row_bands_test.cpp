// The one-call decode of pictures large enough for their rows to be turned
// into the format beside the reading thread: every thread count gives the
// pixels of one thread, and after a failure the rows one thread stores.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "kit/PngFiles.h"
#include "kit/Zlib.h"
#include "png/ZoPNG.h"

using namespace zoimage;
using testkit::Bytes;

namespace {

constexpr std::uint32_t Side = 1200;

// A Side x Side picture of 8-bit RGB or RGBA, its rows cycling through the
// five filter types, its image data deflated at level 1 (large enough for
// the parallel inflater) in IDAT chunks of 1 MiB. upTo cuts the image data.
Bytes Picture(bool alpha, double upTo = 1.0) {
  const std::uint32_t channels = alpha ? 4 : 3;
  Bytes raw;
  raw.reserve(std::size_t(Side) * (Side * channels + 1));
  std::uint32_t state = 0x9E3779B9u;
  for (std::uint32_t y = 0; y < Side; ++y) {
    raw.push_back(static_cast<std::uint8_t>(y % 5));
    for (std::uint32_t i = 0; i < Side * channels; ++i) {
      state = state * 1664525u + 1013904223u;
      raw.push_back(static_cast<std::uint8_t>((i + y) / 16 + (state >> 29)));
    }
  }
  Bytes data = testkit::Deflate(raw, 1);
  data.resize(static_cast<std::size_t>(double(data.size()) * upTo));
  testkit::TPngBuilder b;
  b.Header(Side, Side, 8, alpha ? 6 : 2);
  constexpr std::size_t Chunk = std::size_t{1} << 20;
  for (std::size_t at = 0; at < data.size(); at += Chunk) {
    b.Chunk("IDAT",
            Bytes(data.begin() + static_cast<std::ptrdiff_t>(at),
                  data.begin() + static_cast<std::ptrdiff_t>(std::min(at + Chunk, data.size()))));
  }
  b.End();
  return b;
}

struct TResult {
  Bytes Pixels;
  std::string Failure;
};

TResult DecodeAt(const Bytes& file, TPixelFormat format, bool into, std::int32_t threads) {
  TDecodeOptions options;
  options.Threads = threads;
  TResult out;
  try {
    if (into) {
      // Bytes never written stay as they were.
      out.Pixels.assign(std::size_t(Side) * Side * BytesPerPixel(format), 0xA5);
      DecodeInto(file.data(), file.size(), format, out.Pixels.data(), out.Pixels.size(), 0,
                 options);
    } else {
      out.Pixels = Decode(file.data(), file.size(), format, options).Pixels;
    }
  } catch (const std::exception& e) {
    out.Failure = e.what();
  }
  return out;
}

TEST(RowBands, EveryThreadCountGivesThePixelsAndFailuresOfOne) {
  struct TCase {
    const char* Name;
    Bytes File;
    bool Fails;
  };
  const TCase cases[] = {
      {"RGB", Picture(false), false},
      {"RGBA", Picture(true), false},
      {"RGB cut halfway", Picture(false, 0.5), true},
      {"RGBA cut near the end", Picture(true, 0.97), true},
  };
  // Formats whose rows go beside the reading thread, and one that does not.
  const TPixelFormat formats[] = {TPixelFormat::RGBA8, TPixelFormat::RGB8, TPixelFormat::RGBA16};
  for (const TCase& c : cases) {
    for (const TPixelFormat format : formats) {
      for (const bool into : {false, true}) {
        const TResult one = DecodeAt(c.File, format, into, 1);
        EXPECT_EQ(!one.Failure.empty(), c.Fails) << c.Name << ": " << one.Failure;
        for (const std::int32_t threads : {2, 3, 8}) {
          SCOPED_TRACE(std::string(c.Name) + ", format " + std::to_string(int(format)) +
                       (into ? ", DecodeInto" : ", Decode") + ", threads " +
                       std::to_string(threads));
          const TResult many = DecodeAt(c.File, format, into, threads);
          EXPECT_EQ(many.Failure, one.Failure);
          EXPECT_TRUE(many.Pixels == one.Pixels);
        }
      }
    }
  }
}

}  // namespace
