// Converts any PNG into an 8-bit grey PNG with Zoimage's reader and writer:
//   grey_png INPUT.png OUTPUT.png
// Build it against an installed Zoimage with examples/CMakeLists.txt, or with
//   c++ -std=c++20 grey_png.cpp $(pkg-config --cflags --libs zoimage)
#include <cstdio>

#include "image/Zoimage.h"
#include "png/ZoReadPNG.h"
#include "png/ZoWritePNG.h"

using namespace zoimage;

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s INPUT.png OUTPUT.png\n", argv[0]);
    return 2;
  }
  try {
    // Colours as the file holds them, not palette indices.
    TZoMemoryImage image(0, 0);
    image.SetUsesPalette(false);
    TZoReaderPNG reader;
    image.LoadFromFile(argv[1], &reader);

    TZoWriterPNG writer;
    writer.WriteIndexed = false;
    writer.WriteGreyScale = true;
    writer.WriteWordSamples = false;
    image.SaveToFile(argv[2], &writer);
  } catch (const Exception& e) {
    std::fprintf(stderr, "%s: %s : %s\n", argv[0], e.ClassName(), e.Message().c_str());
    return 1;
  }
  return 0;
}
