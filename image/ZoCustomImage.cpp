// The abstract image: size, palette, validated pixel and row access, Assign.
#include <algorithm>
#include <vector>

#include "image/ZoImages.h"

namespace zoimage {

namespace {

// The offset of the first pixel of x0 .. x0+count-1 in row y that lies
// outside the image, or count when all lie inside.
std::int32_t FirstOutside(const TZoCustomImage& image, std::int32_t x0, std::int32_t y,
                          std::int32_t count) {
  if (x0 < 0 || x0 >= image.Width() || y < 0 || y >= image.Height()) return 0;
  return std::min(count, image.Width() - x0);
}

// The offset of the first value that SetPixel would refuse, or count.
std::int32_t FirstBadValue(const TZoPalette* palette, const std::int32_t* src, std::int32_t count) {
  if (palette == nullptr) return 0;
  const std::int32_t limit = palette->Count();
  // One pass of min and max that vectorises; the search only on a failure.
  std::int32_t lo = src[0];
  std::int32_t hi = src[0];
  for (std::int32_t i = 1; i < count; ++i) {
    lo = std::min(lo, src[i]);
    hi = std::max(hi, src[i]);
  }
  if (lo >= -1 && hi < limit) return count;
  for (std::int32_t i = 0; i < count; ++i) {
    if (src[i] < -1 || src[i] >= limit) return i;
  }
  return count;
}

// The same for byte values, which are never below -1.
std::int32_t FirstBadByte(const TZoPalette* palette, const std::uint8_t* src, std::int32_t count) {
  if (palette == nullptr) return 0;
  const std::int32_t limit = palette->Count();
  if (limit > 0xFF) return count;
  std::uint8_t hi = 0;
  for (std::int32_t i = 0; i < count; ++i) hi = std::max(hi, src[i]);
  if (hi < limit) return count;
  for (std::int32_t i = 0; i < count; ++i) {
    if (src[i] >= limit) return i;
  }
  return count;
}

}  // namespace

TZoCustomImage::TZoCustomImage() : FExtras(std::make_unique<TStringList>()) {}

TZoCustomImage::~TZoCustomImage() = default;

void TZoCustomImage::Construct(std::int32_t width, std::int32_t height) { SetSize(width, height); }

void TZoCustomImage::ValidatePosition(std::int32_t x, std::int32_t y) const {
  if (x < 0 || x >= FWidth) RaiseInvalidIndex(ieHorizontalWord, x);
  if (y < 0 || y >= FHeight) RaiseInvalidIndex(ieVerticalWord, y);
}

void TZoCustomImage::ValidatePixelValue(std::int32_t index) const {
  if (!FPalette) RaiseImageError(ieNoPalette);
  if (index < -1 || index >= FPalette->Count()) RaiseInvalidIndex(iePaletteWord, index);
}

std::int32_t TZoCustomImage::GetPixel(std::int32_t x, std::int32_t y) const {
  ValidatePosition(x, y);
  return GetStoredIndex(x, y);
}

void TZoCustomImage::SetPixel(std::int32_t x, std::int32_t y, std::int32_t index) {
  ValidatePixelValue(index);
  ValidatePosition(x, y);
  SetStoredIndex(x, y, index);
}

TZoColor TZoCustomImage::GetColor(std::int32_t x, std::int32_t y) const {
  ValidatePosition(x, y);
  return GetStoredColor(x, y);
}

void TZoCustomImage::SetColor(std::int32_t x, std::int32_t y, const TZoColor& c) {
  ValidatePosition(x, y);
  SetStoredColor(x, y, c);
}

// The row operations check everything before they store anything, and raise
// what the first failing single call would raise.

void TZoCustomImage::GetPixels(std::int32_t x0, std::int32_t y, std::int32_t count,
                               std::int32_t* dest) const {
  if (count <= 0) return;
  const std::int32_t outside = FirstOutside(*this, x0, y, count);
  if (outside < count) ValidatePosition(x0 + outside, y);
  GetStoredIndices(x0, y, count, dest);
}

void TZoCustomImage::SetPixels(std::int32_t x0, std::int32_t y, std::int32_t count,
                               const std::int32_t* src) {
  if (count <= 0) return;
  const std::int32_t badValue = FirstBadValue(FPalette.get(), src, count);
  const std::int32_t outside = FirstOutside(*this, x0, y, count);
  // Within one pixel the value is tested before the position.
  if (badValue < count && badValue <= outside) ValidatePixelValue(src[badValue]);
  if (outside < count) ValidatePosition(x0 + outside, y);
  SetStoredIndices(x0, y, count, src);
}

void TZoCustomImage::SetPixelBytes(std::int32_t x0, std::int32_t y, std::int32_t count,
                                   const std::uint8_t* src) {
  if (count <= 0) return;
  const std::int32_t badValue = FirstBadByte(FPalette.get(), src, count);
  const std::int32_t outside = FirstOutside(*this, x0, y, count);
  if (badValue < count && badValue <= outside) ValidatePixelValue(src[badValue]);
  if (outside < count) ValidatePosition(x0 + outside, y);
  SetStoredIndexBytes(x0, y, count, src);
}

void TZoCustomImage::SetColors(std::int32_t x0, std::int32_t y, std::int32_t count,
                               const TZoColor* src) {
  if (count <= 0) return;
  const std::int32_t outside = FirstOutside(*this, x0, y, count);
  if (outside < count) ValidatePosition(x0 + outside, y);
  SetStoredColors(x0, y, count, src);
}

void TZoCustomImage::GetColors(std::int32_t x0, std::int32_t y, std::int32_t count,
                               TZoColor* dest) const {
  if (count <= 0) return;
  const std::int32_t outside = FirstOutside(*this, x0, y, count);
  if (outside < count) {
    // A pixel before the first outside one may still hold an index outside
    // the palette, and its single call would fail first.
    if (outside > 0) GetStoredColors(x0, y, outside, dest);
    ValidatePosition(x0 + outside, y);
  }
  GetStoredColors(x0, y, count, dest);
}

void TZoCustomImage::Assign(const TPersistent* source) {
  const auto* src = dynamic_cast<const TZoCustomImage*>(source);
  if (src == nullptr) {
    TPersistent::Assign(source);
    return;
  }
  // Emptying this image first would destroy the very pixels to be copied.
  if (src == this) return;
  FExtras->Assign(&src->Extras());
  SetSize(0, 0);
  SetUsesPalette(src->UsesPalette());
  if (UsesPalette()) {
    FPalette->SetCount(0);
    FPalette->MergeFrom(*src->Palette());
  }
  SetSize(src->Width(), src->Height());
  const std::int32_t width = FWidth;
  const std::int32_t height = FHeight;
  if (width <= 0 || height <= 0) return;

  if (UsesPalette()) {
    std::vector<std::int32_t> row(width);
    // Rows are copied only once every index is known to fit the merged
    // palette; otherwise the single calls, in their column order, store the
    // pixels before the first that does not and raise for it.
    for (std::int32_t y = 0; y < height; ++y) {
      src->GetPixels(0, y, width, row.data());
      if (FirstBadValue(FPalette.get(), row.data(), width) < width) {
        for (std::int32_t x = 0; x < width; ++x) {
          for (std::int32_t yy = 0; yy < height; ++yy) SetPixel(x, yy, src->GetPixel(x, yy));
        }
      }
    }
    for (std::int32_t y = 0; y < height; ++y) {
      src->GetPixels(0, y, width, row.data());
      SetStoredIndices(0, y, width, row.data());
    }
  } else {
    std::vector<TZoColor> row(width);
    for (std::int32_t y = 0; y < height; ++y) {
      src->GetColors(0, y, width, row.data());
      SetStoredColors(0, y, width, row.data());
    }
  }
}

void TZoCustomImage::SetStoredColor(std::int32_t x, std::int32_t y, const TZoColor& c) {
  // Only palette mode is known here; a class with colour mode overrides this.
  if (!FPalette) RaiseImageError(ieNoPalette);
  SetStoredIndex(x, y, FPalette->FindOrAdd(c));
}

TZoColor TZoCustomImage::GetStoredColor(std::int32_t x, std::int32_t y) const {
  if (!FPalette) RaiseImageError(ieNoPalette);
  return FPalette->ColorAt(GetStoredIndex(x, y));
}

void TZoCustomImage::SetUsesPalette(bool on) {
  if (on == UsesPalette()) return;
  if (on) {
    FPalette = std::make_unique<TZoPalette>(0);
  } else {
    FPalette.reset();
  }
}

void TZoCustomImage::Notify(void* sender, int code, std::uint8_t number, bool flag,
                            TZoNotifyRecord* record, const std::string& text, bool& ref) {
  if (OnNotify) OnNotify.Callback(OnNotify.Context, sender, code, number, flag, record, text, ref);
}

void TZoCustomImage::SetSize(std::int32_t width, std::int32_t height) {
  FWidth = width;
  FHeight = height;
}

void TZoCustomImage::GetStoredIndices(std::int32_t x0, std::int32_t y, std::int32_t count,
                                      std::int32_t* dest) const {
  for (std::int32_t i = 0; i < count; ++i) dest[i] = GetStoredIndex(x0 + i, y);
}

void TZoCustomImage::SetStoredIndices(std::int32_t x0, std::int32_t y, std::int32_t count,
                                      const std::int32_t* src) {
  for (std::int32_t i = 0; i < count; ++i) SetStoredIndex(x0 + i, y, src[i]);
}

void TZoCustomImage::SetStoredColors(std::int32_t x0, std::int32_t y, std::int32_t count,
                                     const TZoColor* src) {
  for (std::int32_t i = 0; i < count; ++i) SetStoredColor(x0 + i, y, src[i]);
}

void TZoCustomImage::GetStoredColors(std::int32_t x0, std::int32_t y, std::int32_t count,
                                     TZoColor* dest) const {
  for (std::int32_t i = 0; i < count; ++i) dest[i] = GetStoredColor(x0 + i, y);
}

void TZoCustomImage::GetStoredIndexBytes(std::int32_t x0, std::int32_t y, std::int32_t count,
                                         std::uint8_t* dest) const {
  for (std::int32_t i = 0; i < count; ++i) {
    dest[i] = static_cast<std::uint8_t>(GetStoredIndex(x0 + i, y));
  }
}

void TZoCustomImage::SetStoredIndexBytes(std::int32_t x0, std::int32_t y, std::int32_t count,
                                         const std::uint8_t* src) {
  for (std::int32_t i = 0; i < count; ++i) SetStoredIndex(x0 + i, y, src[i]);
}

}  // namespace zoimage
