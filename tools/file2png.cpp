// file2png input output: stores the bytes of a file as the pixels of an 8-bit
// grey-palette PNG, column by column.
#include <cstdint>
#include <memory>

#include "image/Zoimage.h"
#include "png/PNGcomn.h"
#include "png/ZoWritePNG.h"
#include "runtime/Arguments.h"
#include "runtime/Program.h"
#include "runtime/Streams.h"
#include "tools/ZoPacking.h"

using namespace zoimage;

namespace {

// The count of an input that holds more than the limit allows.
const char* const SMoreThan = "more than %lld";

// An input without a size (a pipe, a terminal, a character device, a kernel
// file) is held whole first: the packing needs the count before the first
// byte. Then it packs as a file of the same bytes.
std::unique_ptr<TPackedBytes> PackToEnd(TFileStream& input) {
  TMemoryStream held;
  if (!ReadToEnd(input, held, MaxCreatePixels)) {
    RaiseFileTooLarge(input.FileName(),
                      FormatText(SMoreThan, static_cast<long long>(MaxCreatePixels)));
  }
  held.SetPosition(0);
  return std::make_unique<TPackedBytes>(static_cast<std::int32_t>(held.Size()), held);
}

void Run() {
  TFileStream input(ArgumentAt(1), fmOpenRead);
  const std::int64_t size = input.KnownSize();
  const std::unique_ptr<TPackedBytes> packed =
      size < 0 ? PackToEnd(input)
               : std::make_unique<TPackedBytes>(PackedCount(input.FileName(), size), input);
  // Created only now: an input that fails to read leaves no output behind.
  TFileStream output(ArgumentAt(2), fmCreate);
  packed->WriteTo(output);
}

}  // namespace

int main(int argc, char** argv) {
  return RunProgram(argc, argv,
                    {{"Zoimage", ZoimageStartup, ZoimageShutdown},
                     {"PNGcomn", PNGcomnStartup, PNGcomnShutdown},
                     {"ZoWritePNG", ZoWritePNGStartup, ZoWritePNGShutdown}},
                    Run);
}
