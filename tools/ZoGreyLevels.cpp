#include "tools/ZoGreyLevels.h"

#include <cstdlib>
#include <limits>

#include "runtime/Memory.h"
#include "tools/ZoByteLayout.h"

namespace zoimage {

const char* const SNotGreyLevel = "Pixel (%d, %d) is not a grey level";

namespace {

constexpr std::int32_t NoPixel = std::numeric_limits<std::int32_t>::max();

// Zero exactly when c is the opaque grey of an 8-bit level: all three
// channels equal, each with equal high and low bytes (v*257). An OR of
// differences, with no branch, so that a row of them vectorises.
inline std::uint32_t NotLevel(const TZoColor& c) {
  return static_cast<std::uint32_t>((c.red ^ c.green) | (c.green ^ c.blue) | (c.alpha ^ 0xFFFF) |
                                    ((c.red >> 8) ^ (c.red & 0xFF)));
}

}  // namespace

std::int32_t GreyLevelOf(const TZoColor& c) { return NotLevel(c) == 0 ? c.red & 0xFF : -1; }

void TZoGreyLevelImage::TFree::operator()(std::uint8_t* p) const { std::free(p); }

TZoGreyLevelImage::TZoGreyLevelImage() : FNotGreyX(NoPixel), FNotGreyY(NoPixel) { Construct(0, 0); }

TZoGreyLevelImage::~TZoGreyLevelImage() = default;

void TZoGreyLevelImage::SetSize(std::int32_t width, std::int32_t height) {
  if (width < 0 || height < 0) RaiseOutOfMemory();
  const std::int64_t pixels = std::int64_t{width} * height;
  // The limit of any image in colour mode, which the reader sizes for.
  if (pixels > MaxColorModePixels) RaiseOutOfMemory();
  FLevels.reset();
  if (pixels > 0) {
    const auto bytes = static_cast<std::size_t>(pixels);
    auto* block = static_cast<std::uint8_t*>(std::calloc(bytes, 1));
    if (block == nullptr) RaiseOutOfMemory();
    AdviseHugePages(block, bytes);
    FLevels.reset(block);
  }
  FNotGreyX = NoPixel;
  FNotGreyY = NoPixel;
  TZoCustomImage::SetSize(width, height);
}

void TZoGreyLevelImage::RememberNotGrey(std::int32_t x, std::int32_t y) {
  if (x < FNotGreyX || (x == FNotGreyX && y < FNotGreyY)) {
    FNotGreyX = x;
    FNotGreyY = y;
  }
}

void TZoGreyLevelImage::SetStoredColor(std::int32_t x, std::int32_t y, const TZoColor& c) {
  SetStoredColors(x, y, 1, &c);
}

void TZoGreyLevelImage::SetStoredColors(std::int32_t x0, std::int32_t y, std::int32_t count,
                                        const TZoColor* src) {
  std::uint8_t* row = FLevels.get() + std::int64_t{y} * Width() + x0;
  std::uint32_t notLevel = 0;
  for (std::int32_t i = 0; i < count; ++i) {
    const std::uint32_t bad = NotLevel(src[i]);
    notLevel |= bad;
    row[i] = bad == 0 ? static_cast<std::uint8_t>(src[i].red) : 0;
  }
  if (notLevel == 0) return;
  // Of one row, only the first can come first in column order.
  std::int32_t i = 0;
  while (NotLevel(src[i]) == 0) ++i;
  RememberNotGrey(x0 + i, y);
}

TZoColor TZoGreyLevelImage::GetStoredColor(std::int32_t x, std::int32_t y) const {
  TZoColor c;
  GetStoredColors(x, y, 1, &c);
  return c;
}

void TZoGreyLevelImage::GetStoredColors(std::int32_t x0, std::int32_t y, std::int32_t count,
                                        TZoColor* dest) const {
  const std::uint8_t* row = FLevels.get() + std::int64_t{y} * Width() + x0;
  for (std::int32_t i = 0; i < count; ++i) {
    const auto g = static_cast<std::uint16_t>(row[i] * 257);
    dest[i] = TZoColor{g, g, g, 0xFFFF};
  }
}

void TZoGreyLevelImage::SetStoredIndex(std::int32_t, std::int32_t, std::int32_t) {
  RaiseImageError(ieNoPalette);
}

std::int32_t TZoGreyLevelImage::GetStoredIndex(std::int32_t, std::int32_t) const {
  RaiseImageError(ieNoPalette);
}

void TZoGreyLevelImage::SetUsesPalette(bool) {}

void TZoGreyLevelImage::CheckPackedGreys() const {
  CheckPackedShape(Width(), Height());
  CheckGreyLevels();
}

void TZoGreyLevelImage::CheckGreyLevels() const {
  if (FNotGreyX != NoPixel) throw ENotGreyLevel(FormatText(SNotGreyLevel, FNotGreyX, FNotGreyY));
}

}  // namespace zoimage
