// Encodes a 16-bit grey ramp to a PNG at zlib level 6, exactly: each pixel
// is a std::uint16_t in the machine's byte order, and reads back the same.
//   encode_grey16 OUTPUT.png
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <fstream>
#include <vector>

#include "png/ZoPNG.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUTPUT.png\n", argv[0]);
    return 2;
  }
  // 512 x 128: the level climbs 112 a column and 64 a row, using all 16 bits.
  const std::int32_t width = 512, height = 128;
  std::vector<std::uint16_t> grey(std::size_t(width) * height);
  for (std::int32_t y = 0; y < height; ++y) {
    for (std::int32_t x = 0; x < width; ++x) {
      grey[std::size_t(y) * width + x] = static_cast<std::uint16_t>(x * 112 + y * 64 + 7);
    }
  }
  try {
    zoimage::TEncodeOptions options;
    options.Level = 6;
    const std::vector<std::uint8_t> png =
        zoimage::Encode(grey.data(), width, height, 0, zoimage::TPixelFormat::Grey16, options);
    std::ofstream(argv[1], std::ios::binary)
        .write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));
    // The round trip gives every sample back.
    const zoimage::TDecodedImage back =
        zoimage::Decode(png.data(), png.size(), zoimage::TPixelFormat::Grey16);
    const bool same = back.Pixels.size() == grey.size() * 2 &&
                      std::equal(back.Pixels.begin(), back.Pixels.end(),
                                 reinterpret_cast<const std::uint8_t*>(grey.data()));
    std::printf("%zu bytes, %s\n", png.size(), same ? "exact" : "NOT exact");
    return same ? 0 : 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
}
