// Decodes a PNG file into a buffer of the program's own, whose rows are
// padded to a multiple of 64 bytes (as a texture upload or a SIMD loop may
// want them), and writes the pixels as a binary PPM (8-bit RGB):
//   decode_into INPUT.png OUTPUT.ppm
// The header alone gives the size, so the buffer is made before decoding.
#include <cstdio>
#include <exception>
#include <fstream>
#include <iterator>
#include <vector>

#include "png/ZoPNG.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s INPUT.png OUTPUT.ppm\n", argv[0]);
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  const std::vector<char> png{std::istreambuf_iterator<char>(in), {}};
  try {
    const zoimage::TImageInfo info = zoimage::ReadImageInfo(png.data(), png.size());
    const auto format = zoimage::TPixelFormat::RGB8;
    const std::size_t row = std::size_t(info.Width) * zoimage::BytesPerPixel(format);
    const std::size_t stride = (row + 63) / 64 * 64;
    const std::size_t size = stride * std::size_t(info.Height);
    std::vector<std::uint8_t> pixels(size);
    zoimage::TDecodeOptions options;
    options.MaxPixels = 64 << 20;  // 192 MiB of RGB at most
    zoimage::DecodeInto(png.data(), png.size(), format, pixels.data(), size, stride, options);
    std::ofstream out(argv[2], std::ios::binary);
    out << "P6\n" << info.Width << ' ' << info.Height << "\n255\n";
    for (std::int32_t y = 0; y < info.Height; ++y) {
      out.write(reinterpret_cast<const char*>(pixels.data() + std::size_t(y) * stride),
                static_cast<std::streamsize>(row));
    }
    std::printf("%d x %d, rows %zu bytes apart\n", info.Width, info.Height, stride);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", argv[1], e.what());
    return 1;
  }
  return 0;
}
