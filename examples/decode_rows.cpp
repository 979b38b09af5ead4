// Streams a PNG's rows, top to bottom as they are decoded, into a binary
// PGM (8-bit grey), so that the pixels are never in memory all at once:
//   decode_rows INPUT.png OUTPUT.pgm
// A failure after some rows leaves those rows written, and is reported.
#include <cstdio>
#include <exception>
#include <fstream>
#include <iterator>
#include <vector>

#include "png/ZoPNG.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s INPUT.png OUTPUT.pgm\n", argv[0]);
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  const std::vector<char> png{std::istreambuf_iterator<char>(in), {}};
  std::int32_t rows = 0;
  try {
    const zoimage::TImageInfo info = zoimage::ReadImageInfo(png.data(), png.size());
    std::ofstream out(argv[2], std::ios::binary);
    out << "P5\n" << info.Width << ' ' << info.Height << "\n255\n";
    zoimage::DecodeRows(png.data(), png.size(), zoimage::TPixelFormat::Grey8,
                        [&](std::int32_t /*y*/, const void* row) {
                          out.write(static_cast<const char*>(row), info.Width);
                          ++rows;
                        });
    std::printf("%d x %d, %d rows streamed\n", info.Width, info.Height, rows);
  } catch (const zoimage::ELimitExceeded& e) {
    std::fprintf(stderr, "%s: too large: %s\n", argv[1], e.what());
    return 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s (after %d rows)\n", argv[1], e.what(), rows);
    return 1;
  }
  return 0;
}
