// file2png input output: stores the bytes of a file as the pixels of an 8-bit
// grey-palette PNG, column by column.
#include <cstdint>
#include <memory>

#include "image/Zoimage.h"
#include "png/PNGcomn.h"
#include "png/ZoWritePNG.h"
#include "runtime/Arguments.h"
#include "runtime/Memory.h"
#include "runtime/Program.h"
#include "runtime/Streams.h"
#include "tools/ZoPacking.h"

using namespace zoimage;

namespace {

// The count of an input that holds more than the limit allows.
const char* const SMoreThan = "more than %lld";

// An input held whole, then read once from its start: the pages behind the
// reading are given back as it goes, up to a multiple of a huge page, so
// that less of it stays beside its packing.
class THeldInput final : public TMemoryStream {
 public:
  std::int32_t Read(void* buffer, std::int32_t count) override {
    const std::int32_t n = TMemoryStream::Read(buffer, count);
    constexpr std::uintptr_t Step = std::uintptr_t{2} << 20;
    const auto first = reinterpret_cast<std::uintptr_t>(FMemory);
    const std::uintptr_t to = (first + static_cast<std::uintptr_t>(FPosition)) & ~(Step - 1);
    if (to > first + FGivenBack) {
      DiscardPages(FMemory + FGivenBack, to - first - FGivenBack);
      FGivenBack = to - first;
    }
    return n;
  }

 private:
  std::size_t FGivenBack = 0;  // bytes from the start given back
};

// An input without a size (a pipe, a terminal, a character device, a kernel
// file) is held whole first: the packing needs the count before the first
// byte. Then it packs as a file of the same bytes.
std::unique_ptr<TPackedBytes> PackToEnd(TFileStream& input) {
  THeldInput held;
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
