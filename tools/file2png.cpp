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

using namespace zoimage;

namespace {

// The count of an input that holds more than the limit allows.
const char* const SMoreThan = "more than %lld";

[[noreturn]] void RaiseTooLarge(const TFileStream& input, const std::string& count) {
  throw EFileTooLarge(FormatText(SFileTooLarge, input.FileName().c_str(), count.c_str(),
                                 static_cast<long long>(MaxCreatePixels)));
}

// The size as the signed 32-bit count of the packing: 2^31 .. 2^32-1 bytes
// wrap to a negative count, which the size rule refuses.
std::int32_t PackedCount(const TFileStream& input, std::int64_t size) {
  const bool wraps = size >= (std::int64_t{1} << 31) && size < (std::int64_t{1} << 32);
  if (!wraps && size > MaxCreatePixels) RaiseTooLarge(input, std::to_string(size));
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(size));
}

// An input without a size (a pipe, a terminal, a character device, a kernel
// file) is held whole first: the packing needs the count before the first
// byte. Then it packs as a file of the same bytes.
std::unique_ptr<TZoMemoryImage> PackToEnd(TFileStream& input) {
  TMemoryStream held;
  if (!ReadToEnd(input, held, MaxCreatePixels)) {
    RaiseTooLarge(input, FormatText(SMoreThan, static_cast<long long>(MaxCreatePixels)));
  }
  held.SetPosition(0);
  return PackBytes(static_cast<std::int32_t>(held.Size()), held);
}

void Run() {
  TFileStream input(ArgumentAt(1), fmOpenRead);
  const std::int64_t size = input.KnownSize();
  std::unique_ptr<TZoMemoryImage> image =
      size < 0 ? PackToEnd(input) : PackBytes(PackedCount(input, size), input);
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
