// file2png input output: stores the bytes of a file as the pixels of an 8-bit
// grey-palette PNG, column by column.
#include <cstddef>
#include <cstdint>
#include <memory>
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

// A grey-palette image whose indices are bytes of the writer's placed
// scanlines: the pixels after each row's filter-type byte.
class TScanlineImage : public TZoCustomImage {
 public:
  TScanlineImage(TImageSize size, std::uint8_t* scanlines)
      : FRows(scanlines + 1), FStride(static_cast<std::size_t>(size.Width) + 1) {
    AttachPalette(MakeGreyPalette());
    Construct(size.Width, size.Height);
  }
  const char* ClassName() const override { return "TScanlineImage"; }

  void SetStoredIndex(std::int32_t x, std::int32_t y, std::int32_t index) override {
    FRows[Offset(x, y)] = static_cast<std::uint8_t>(index);
  }
  std::int32_t GetStoredIndex(std::int32_t x, std::int32_t y) const override {
    return FRows[Offset(x, y)];
  }

 private:
  std::size_t Offset(std::int32_t x, std::int32_t y) const {
    return static_cast<std::size_t>(y) * FStride + static_cast<std::size_t>(x);
  }
  std::uint8_t* FRows;
  std::size_t FStride;
};

// Where the writer hands its scanlines to the engine whole, n bytes go
// straight into them, transposed on the threads, and the image is those
// rows. Null, with nothing read, where it does not or memory is short.
std::unique_ptr<TZoCustomImage> PackInPlace(std::int32_t n, TStream& input, TZoWriterPNG& writer) {
  const TImageSize size = SizeRule(n);
  TColumnsReader reader(size.Width, size.Height);
  if (!reader.Ready()) return nullptr;
  std::uint8_t* scanlines = writer.PlaceScanlines(size.Width, size.Height);
  if (scanlines == nullptr) return nullptr;
  reader.Read(input, scanlines + 1, static_cast<std::size_t>(size.Width) + 1);
  return std::make_unique<TScanlineImage>(size, scanlines);
}

void Run() {
  TFileStream input(ArgumentAt(1), fmOpenRead);
  const std::int64_t size = input.KnownSize();
  TZoWriterPNG writer;
  std::unique_ptr<TZoCustomImage> image;
  if (size < 0) {
    image = PackToEnd(input);
  } else {
    const std::int32_t n = PackedCount(input, size);
    image = PackInPlace(n, input, writer);
    if (!image) image = PackBytes(n, input);
  }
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
