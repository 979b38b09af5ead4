// Encode and EncodeRGBA8: the writer over the caller's pixels, into a vector.
#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "png/ZoPNG.h"
#include "png/ZoPNGFormats.h"
#include "png/ZoWritePNG.h"
#include "runtime/Streams.h"

namespace zoimage {

const char* const SInvalidImageSize = "Invalid image size %d x %d";

namespace {

using formats::TLayout;
using formats::WithFormat;

// A colour image over the caller's pixels of format F, read where they lie:
// each channel widened so that the writer's samples of the chosen width are
// the caller's; a grey is the same level in red, green and blue, whose
// GreyLevel is that level again.
template <TPixelFormat F>
class TFormatView final : public TZoCustomImage {
 public:
  TFormatView(const std::uint8_t* pixels, std::int32_t width, std::int32_t height,
              std::size_t stride)
      : FPixels(pixels), FStride(stride) {
    Construct(width, height);
  }
  const char* ClassName() const override { return "TZoFormatView"; }

  TZoColor GetStoredColor(std::int32_t x, std::int32_t y) const override {
    return TLayout<F>::Widen(FPixels + std::size_t(y) * FStride +
                             std::size_t(x) * TLayout<F>::PixelSize);
  }
  void GetStoredColors(std::int32_t x0, std::int32_t y, std::int32_t count,
                       TZoColor* dest) const override {
    for (std::int32_t i = 0; i < count; ++i) dest[i] = GetStoredColor(x0 + i, y);
  }
  // The pixels are the caller's, and there are no indices.
  void SetStoredIndex(std::int32_t, std::int32_t, std::int32_t) override {
    RaiseImageError(ieNoPalette);
  }
  std::int32_t GetStoredIndex(std::int32_t, std::int32_t) const override {
    RaiseImageError(ieNoPalette);
  }

 private:
  const std::uint8_t* FPixels;
  std::size_t FStride;
};

}  // namespace

std::vector<std::uint8_t> Encode(const void* pixels, std::int32_t width, std::int32_t height,
                                 std::size_t stride, TPixelFormat format,
                                 const TEncodeOptions& options) {
  // A PNG has at least one pixel.
  if (width <= 0 || height <= 0) {
    throw ZoImageException(FormatText(SInvalidImageSize, width, height));
  }
  const std::size_t pixelSize = BytesPerPixel(format);
  if (pixelSize == 0) {
    throw ZoImageException(FormatText(SUnknownPixelFormat, static_cast<int>(format)));
  }
  if (options.Level < 0 || options.Level > 9) {
    throw ZoImageException(FormatText(SInvalidLevel, options.Level));
  }
  const std::uint64_t row = std::uint64_t{static_cast<std::uint32_t>(width)} * pixelSize;
  if (stride == 0) stride = static_cast<std::size_t>(row);
  if (stride < row) {
    throw ZoImageException(FormatText(SStrideTooSmall, static_cast<unsigned long long>(stride),
                                      static_cast<unsigned long long>(row)));
  }
  if (pixels == nullptr) RaiseImageError(ieNoImageToWrite);
  std::vector<std::uint8_t> png;
  TByteVectorStream stream(png);
  const auto* bytes = static_cast<const std::uint8_t*>(pixels);
  WithFormat(format, [&](auto f) {
    using L = TLayout<decltype(f)::value>;
    TZoWriterPNG writer;
    // Opaque pixels lose their alpha channel and one transparent colour may
    // become a key; every pixel keeps its samples.
    writer.WriteIndexed = false;
    writer.WriteGreyScale = L::Grey;
    writer.WriteWordSamples = L::Wide;
    writer.WriteAlpha = L::Alpha;
    writer.Threads = options.Threads;
    writer.CompressionLevel = options.Level;
    TFormatView<decltype(f)::value> image(bytes, width, height, stride);
    image.SaveToStream(&stream, &writer);
  });
  return png;
}

std::vector<std::uint8_t> EncodeRGBA8(const void* rgba, std::int32_t width, std::int32_t height,
                                      std::int32_t threads) {
  TEncodeOptions options;
  options.Threads = threads;
  return Encode(rgba, width, height, 0, TPixelFormat::RGBA8, options);
}

}  // namespace zoimage
