// file2png input output: stores the bytes of a file as the pixels of an 8-bit
// grey-palette PNG, column by column.
#include <cstdint>
#include <string>

#include "image/Zoimage.h"
#include "png/PNGcomn.h"
#include "png/ZoWritePNG.h"
#include "runtime/Arguments.h"
#include "runtime/Program.h"
#include "runtime/Streams.h"
#include "tools/ZoByteLayout.h"

namespace {

// The size as the signed 32-bit count of the packing: 2^31 .. 2^32-1 bytes
// wrap to a negative count, which the size rule refuses.
std::int32_t PackedCount(const TFileStream& input, std::int64_t size) {
  const bool wraps = size >= (std::int64_t{1} << 31) && size < (std::int64_t{1} << 32);
  if (!wraps && (size < 0 || size > MaxCreatePixels)) {
    throw EFileTooLarge(FormatMessage(SFileTooLarge, input.FileName().c_str(),
                                      std::to_string(size).c_str(),
                                      static_cast<long long>(MaxCreatePixels)));
  }
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(size));
}

void Run() {
  TFileStream input(ArgumentAt(1), fmOpenRead);
  const std::int32_t n = PackedCount(input, input.Size());
  std::unique_ptr<TZoMemoryImage> image = PackBytes(n, input);
  TZoWriterPNG writer;
  image->SaveToFile(ArgumentAt(2), &writer);
}

}  // namespace

int main(int argc, char** argv) {
  return RunProgram(argc, argv,
                    {{"Zoimage", ZoimageStartup, ZoimageShutdown},
                     {"PNGcomn", PNGcomnStartup, PNGcomnShutdown},
                     {"ZoWritePNG", ZoWritePNGStartup, ZoWritePNGShutdown}},
                    Run);
}
