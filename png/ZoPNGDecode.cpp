// DecodeRGBA8 and DecodeGrey8: the reader over the caller's bytes, into an
// image whose storage is the result's pixels.
#include <algorithm>
#include <new>
#include <vector>

#include "png/ZoPNG.h"
#include "png/ZoReadPNG.h"
#include "runtime/Streams.h"

namespace zoimage {

namespace {

// The caller's bytes, read where they lie. Nothing writes through it.
class TBorrowedBytesStream final : public TCustomMemoryStream {
 public:
  TBorrowedBytesStream(const void* bytes, std::size_t size) {
    FMemory = static_cast<std::uint8_t*>(const_cast<void*>(bytes));
    FSize = bytes != nullptr ? static_cast<std::int64_t>(size) : 0;
  }
  std::int32_t Write(const void* /*buffer*/, std::int32_t /*count*/) override { return 0; }
  void SetSize(std::int64_t /*newSize*/) override { throw EWriteError(SWriteError); }
};

enum class TPixelBytes : std::uint8_t { RGBA8, Grey8 };

// A colour image whose storage is 8-bit pixels in the caller's vector: the
// reader's colours are narrowed as they are stored, a row at a time, so no
// image of 16-bit colours exists beside them. Reading a pixel back widens
// its bytes as the reader widens 8-bit samples.
template <TPixelBytes Kind>
class TByteImage final : public TZoCustomImage {
 public:
  static constexpr std::size_t PixelSize = Kind == TPixelBytes::RGBA8 ? 4 : 1;

  explicit TByteImage(std::vector<std::uint8_t>& pixels) : FPixels(pixels) {}
  const char* ClassName() const override { return "TZoByteImage"; }

  void SetStoredColor(std::int32_t x, std::int32_t y, const TZoColor& c) override {
    Narrow(c, At(x, y));
  }
  TZoColor GetStoredColor(std::int32_t x, std::int32_t y) const override {
    const std::uint8_t* p = At(x, y);
    if constexpr (Kind == TPixelBytes::RGBA8) {
      return TZoColor{Wide(p[0]), Wide(p[1]), Wide(p[2]), Wide(p[3])};
    } else {
      return TZoColor{Wide(p[0]), Wide(p[0]), Wide(p[0]), 0xFFFF};
    }
  }
  // Colour storage only: an index has no place here.
  void SetStoredIndex(std::int32_t, std::int32_t, std::int32_t) override {
    RaiseImageError(ieNoPalette);
  }
  std::int32_t GetStoredIndex(std::int32_t, std::int32_t) const override {
    RaiseImageError(ieNoPalette);
  }
  void SetUsesPalette(bool on) override {
    if (on) RaiseImageError(ieNoPalette);
  }
  void SetSize(std::int32_t width, std::int32_t height) override {
    // The reader has refused what the colour storage cannot hold.
    const std::int64_t pixels = std::int64_t{std::max(width, 0)} * std::max(height, 0);
    if (pixels > MaxColorModePixels) RaiseOutOfMemory();
    try {
      FPixels.assign(static_cast<std::size_t>(pixels) * PixelSize, 0);
    } catch (const std::bad_alloc&) {
      RaiseOutOfMemory();
    }
    TZoCustomImage::SetSize(width, height);
  }
  void SetStoredColors(std::int32_t x0, std::int32_t y, std::int32_t count,
                       const TZoColor* src) override {
    std::uint8_t* p = At(x0, y);
    for (std::int32_t i = 0; i < count; ++i, p += PixelSize) Narrow(src[i], p);
  }
  void GetStoredColors(std::int32_t x0, std::int32_t y, std::int32_t count,
                       TZoColor* dest) const override {
    for (std::int32_t i = 0; i < count; ++i) dest[i] = GetStoredColor(x0 + i, y);
  }

 private:
  std::uint8_t* At(std::int32_t x, std::int32_t y) const {
    return FPixels.data() + (std::size_t(y) * std::size_t(Width()) + std::size_t(x)) * PixelSize;
  }
  static std::uint16_t Wide(std::uint8_t v) { return static_cast<std::uint16_t>(v * 257); }
  static void Narrow(const TZoColor& c, std::uint8_t* p) {
    if constexpr (Kind == TPixelBytes::RGBA8) {
      p[0] = static_cast<std::uint8_t>(c.red >> 8);
      p[1] = static_cast<std::uint8_t>(c.green >> 8);
      p[2] = static_cast<std::uint8_t>(c.blue >> 8);
      p[3] = static_cast<std::uint8_t>(c.alpha >> 8);
    } else {
      p[0] = static_cast<std::uint8_t>(GreyLevel(c) >> 8);
    }
  }

  std::vector<std::uint8_t>& FPixels;
};

template <TPixelBytes Kind>
TDecodedImage Decode(const void* png, std::size_t size, const TDecodeOptions& options) {
  TDecodedImage result;
  TBorrowedBytesStream stream(png, size);
  TZoReaderPNG reader;
  reader.MaxPixels = options.MaxPixels;
  reader.MaxChunkBytes = static_cast<std::uint32_t>(
      std::clamp<std::int64_t>(options.MaxChunkBytes, 0, MaxChunkLength));
  reader.Threads = options.Threads;
  TByteImage<Kind> image(result.Pixels);
  image.LoadFromStream(&stream, &reader);
  result.Width = image.Width();
  result.Height = image.Height();
  return result;
}

}  // namespace

TDecodedImage DecodeRGBA8(const void* png, std::size_t size, const TDecodeOptions& options) {
  return Decode<TPixelBytes::RGBA8>(png, size, options);
}

TDecodedImage DecodeGrey8(const void* png, std::size_t size, const TDecodeOptions& options) {
  return Decode<TPixelBytes::Grey8>(png, size, options);
}

}  // namespace zoimage
