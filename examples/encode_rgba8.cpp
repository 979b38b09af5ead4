// Encodes 8-bit RGBA pixels as a PNG in one call: a 256 x 256 gradient whose
// left half is opaque and whose right half fades out.
//   encode_rgba8 OUTPUT.png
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
  const int width = 256, height = 256;
  std::vector<std::uint8_t> rgba;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const int alpha = x < width / 2 ? 255 : 255 - 2 * (x - width / 2);
      for (int v : {x, y, 128, alpha}) rgba.push_back(static_cast<std::uint8_t>(v));
    }
  }
  try {
    const std::vector<std::uint8_t> png = zoimage::EncodeRGBA8(rgba.data(), width, height);
    std::ofstream(argv[1], std::ios::binary)
        .write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", argv[1], e.what());
    return 1;
  }
  return 0;
}
