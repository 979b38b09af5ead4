// grey2file input output: writes the grey level of every pixel of a PNG as
// one byte, column by column. Any lossless re-encoding of a file2png picture
// (as 8- or 16-bit grey, 1-bit grey, a reordered palette, RGB, with alpha)
// gives the packed file back; a picture with any other colour, or of a shape
// file2png never makes, is refused.
#include <string>

#include "image/Zoimage.h"
#include "runtime/Arguments.h"
#include "runtime/Streams.h"
#include "tools/ZoReadingProgram.h"
#include "tools/ZoUnpacking.h"

using namespace zoimage;

namespace {

void Run() {
  const std::string inputPath = ArgumentAt(1);
  // As loading from a file tests it, but the input stays held until the
  // output is made: never over the picture being read.
  if (!FileExists(inputPath)) RaiseImageError(ieFileMissing, inputPath);
  TFileStream input(inputPath, fmOpenRead);
  const TGreyLevelsOfPNG levels(input);
  // Created only now: a picture that fails to load, or is not grey, leaves
  // no output behind.
  TFileStream output(ArgumentAt(2), fmCreate);
  levels.WriteTo(output);
}

}  // namespace

int main(int argc, char** argv) { return RunReadingProgram(argc, argv, Run); }
