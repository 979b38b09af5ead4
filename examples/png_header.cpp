// Reads only the signature and the header of a PNG file (no image data):
//   png_header INPUT.png
// prints "WIDTH x HEIGHT, bit depth D, colour type T[, interlaced]".
#include <cstdio>
#include <exception>

#include "png/ZoReadPNG.h"
#include "runtime/Streams.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s INPUT.png\n", argv[0]);
    return 2;
  }
  try {
    zoimage::TFileStream stream(argv[1], zoimage::fmOpenRead);
    zoimage::TZoReaderPNG reader;
    if (!reader.CheckFormat(&stream)) {
      std::fprintf(stderr, "%s: not a PNG file the reader takes\n", argv[1]);
      return 1;
    }
    const zoimage::TPNGHeader& h = reader.Header();
    std::printf("%u x %u, bit depth %d, colour type %d%s\n", h.Width, h.Height, h.BitDepth,
                h.ColorType, h.Interlace != 0 ? ", interlaced" : "");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", argv[1], e.what());
    return 1;
  }
  return 0;
}
