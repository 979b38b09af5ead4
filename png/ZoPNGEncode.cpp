// EncodeRGBA8: the writer over the caller's pixels, into a vector.
#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "png/ZoPNG.h"
#include "png/ZoWritePNG.h"
#include "runtime/Streams.h"

namespace zoimage {

const char* const SInvalidImageSize = "Invalid image size %d x %d";

namespace {

// A colour image over the caller's RGBA8 pixels, read where they lie: each
// channel widened as the reader widens 8-bit samples, so that the writer's
// 8-bit samples are the caller's bytes.
class TRGBA8View final : public TZoCustomImage {
 public:
  TRGBA8View(const std::uint8_t* rgba, std::int32_t width, std::int32_t height) : FRGBA(rgba) {
    Construct(width, height);
  }
  const char* ClassName() const override { return "TZoRGBA8View"; }

  TZoColor GetStoredColor(std::int32_t x, std::int32_t y) const override {
    const std::uint8_t* p = FRGBA + (std::size_t(y) * std::size_t(Width()) + std::size_t(x)) * 4;
    return TZoColor{Wide(p[0]), Wide(p[1]), Wide(p[2]), Wide(p[3])};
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
  static std::uint16_t Wide(std::uint8_t v) { return static_cast<std::uint16_t>(v * 257); }
  const std::uint8_t* FRGBA;
};

// Appends to (and seeks within) a vector, which ends up holding exactly the
// bytes written.
class TByteVectorStream final : public TStream {
 public:
  explicit TByteVectorStream(std::vector<std::uint8_t>& bytes) : FBytes(bytes) {}

  std::int32_t Read(void* buffer, std::int32_t count) override {
    const auto size = static_cast<std::int64_t>(FBytes.size());
    if (count <= 0 || FPosition < 0 || FPosition >= size) return 0;
    const std::int64_t n = std::min<std::int64_t>(count, size - FPosition);
    std::memcpy(buffer, FBytes.data() + FPosition, static_cast<std::size_t>(n));
    FPosition += n;
    return static_cast<std::int32_t>(n);
  }
  std::int32_t Write(const void* buffer, std::int32_t count) override {
    if (count <= 0 || FPosition < 0) return 0;
    const std::int64_t end = FPosition + count;
    if (end > static_cast<std::int64_t>(FBytes.size())) SetSize(end);
    std::memcpy(FBytes.data() + FPosition, buffer, static_cast<std::size_t>(count));
    FPosition = end;
    return count;
  }
  std::int64_t Seek(std::int64_t offset, int origin) override {
    const std::int64_t base = origin == soFromBeginning ? 0
                              : origin == soFromCurrent ? FPosition
                              : origin == soFromEnd     ? static_cast<std::int64_t>(FBytes.size())
                                                        : -1;
    if (base < 0) return -1;
    FPosition = base + offset;
    return FPosition;
  }
  void SetSize(std::int64_t newSize) override {
    try {
      FBytes.resize(static_cast<std::size_t>(std::max<std::int64_t>(newSize, 0)));
    } catch (const std::bad_alloc&) {
      RaiseOutOfMemory();
    }
  }

 private:
  std::vector<std::uint8_t>& FBytes;
  std::int64_t FPosition = 0;
};

}  // namespace

std::vector<std::uint8_t> EncodeRGBA8(const void* rgba, std::int32_t width, std::int32_t height,
                                      std::int32_t threads) {
  // A PNG has at least one pixel.
  if (width <= 0 || height <= 0) {
    throw ZoImageException(FormatText(SInvalidImageSize, width, height));
  }
  if (rgba == nullptr) RaiseImageError(ieNoImageToWrite);
  TRGBA8View image(static_cast<const std::uint8_t*>(rgba), width, height);
  TZoWriterPNG writer;
  // Opaque pixels lose their alpha channel and one transparent colour may
  // become a key; every pixel keeps its bytes.
  writer.WriteIndexed = false;
  writer.WriteWordSamples = false;
  writer.WriteAlpha = true;
  writer.Threads = threads;
  std::vector<std::uint8_t> png;
  TByteVectorStream stream(png);
  image.SaveToStream(&stream, &writer);
  return png;
}

}  // namespace zoimage
