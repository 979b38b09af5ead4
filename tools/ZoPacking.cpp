#include "tools/ZoPacking.h"

#include <cstddef>

#include "runtime/Streams.h"
#include "tools/ZoByteLayout.h"

namespace zoimage {

namespace {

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

}  // namespace

void RaiseFileTooLarge(const std::string& name, const std::string& count) {
  throw EFileTooLarge(FormatText(SFileTooLarge, name.c_str(), count.c_str(),
                                 static_cast<long long>(MaxCreatePixels)));
}

std::int32_t PackedCount(const std::string& name, std::int64_t size) {
  const bool wraps = size >= (std::int64_t{1} << 31) && size < (std::int64_t{1} << 32);
  if (!wraps && size > MaxCreatePixels) RaiseFileTooLarge(name, std::to_string(size));
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(size));
}

TPackedBytes::TPackedBytes(std::int32_t n, TStream& source)
    : FImage(PackInPlace(n, source, FWriter)) {
  if (!FImage) FImage = PackBytes(n, source);
}

void TPackedBytes::WriteTo(TStream& dest) { FImage->SaveToStream(&dest, &FWriter); }

}  // namespace zoimage
