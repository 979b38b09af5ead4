// png2file input output: writes every pixel's palette index of a PNG as one
// byte, column by column.
#include <memory>

#include "image/Zoimage.h"
#include "png/PNGcomn.h"
#include "png/ZoReadPNG.h"
#include "runtime/Arguments.h"
#include "runtime/Program.h"
#include "runtime/Streams.h"
#include "tools/ZoByteLayout.h"

using namespace zoimage;

namespace {

void Run() {
  TZoMemoryImage image(0, 0);
  TZoReaderPNG reader;
  image.LoadFromFile(ArgumentAt(1), &reader);
  // Created only now: a PNG that fails to load leaves no output behind.
  // Creating it (emptying an old file) overlaps the first columns' work.
  std::unique_ptr<TFileStream> output;
  WriteRawBytes(image, [&]() -> TStream& {
    output = std::make_unique<TFileStream>(ArgumentAt(2), fmCreate);
    return *output;
  });
}

}  // namespace

int main(int argc, char** argv) {
  return RunProgram(argc, argv,
                    {{"Zoimage", ZoimageStartup, ZoimageShutdown},
                     {"PNGcomn", PNGcomnStartup, PNGcomnShutdown},
                     {"ZoReadPNG", ZoReadPNGStartup, ZoReadPNGShutdown}},
                    Run);
}
