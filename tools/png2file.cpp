// png2file input output: writes every pixel's palette index of a PNG as one
// byte, column by column.
#include <memory>

#include "image/Zoimage.h"
#include "runtime/Arguments.h"
#include "runtime/Streams.h"
#include "tools/ZoReadingProgram.h"
#include "tools/ZoUnpacking.h"

using namespace zoimage;

namespace {

void Run() {
  const TUnpackedPNG unpacked(ArgumentAt(1));
  // Created only now: a PNG that fails to load leaves no output behind.
  // Creating it (emptying an old file) overlaps the first columns' work.
  std::unique_ptr<TFileStream> output;
  unpacked.WriteTo([&]() -> TStream& {
    output = std::make_unique<TFileStream>(ArgumentAt(2), fmCreate);
    return *output;
  });
}

}  // namespace

int main(int argc, char** argv) { return RunReadingProgram(argc, argv, Run); }
