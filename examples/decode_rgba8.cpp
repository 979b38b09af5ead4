// Decodes a PNG file to 8-bit RGBA in one call and writes the bytes as they
// are (width x height x 4, row by row):
//   decode_rgba8 INPUT.png OUTPUT.rgba
// Untrusted files: the limits refuse a huge image from its header.
#include <cstdio>
#include <exception>
#include <fstream>
#include <iterator>
#include <vector>

#include "png/ZoPNG.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s INPUT.png OUTPUT.rgba\n", argv[0]);
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  const std::vector<char> png{std::istreambuf_iterator<char>(in), {}};
  try {
    zoimage::TDecodeOptions options;
    options.MaxPixels = 64 << 20;       // 256 MiB of RGBA at most
    options.MaxChunkBytes = 256 << 20;  // no chunk over 256 MiB
    const zoimage::TDecodedImage image = zoimage::DecodeRGBA8(png.data(), png.size(), options);
    std::ofstream(argv[2], std::ios::binary)
        .write(reinterpret_cast<const char*>(image.Pixels.data()),
               static_cast<std::streamsize>(image.Pixels.size()));
    std::printf("%d x %d\n", image.Width, image.Height);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", argv[1], e.what());
    return 1;
  }
  return 0;
}
