// The memory image: one row-major block of indices or colours.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "image/ZoImages.h"

namespace {

struct TFreeBlock {
  void operator()(void* p) const { std::free(p); }
};
using TBlock = std::unique_ptr<void, TFreeBlock>;

// The pixel count of width x height, refused beyond limit before anything
// is allocated.
std::int64_t CheckedPixels(std::int32_t width, std::int32_t height, std::int64_t limit) {
  if (width < 0 || height < 0) RaiseOutOfMemory();
  const std::int64_t pixels = std::int64_t{width} * height;
  if (pixels > limit) RaiseOutOfMemory();
  return pixels;
}

TBlock Allocate(std::int64_t elements, std::size_t elementSize, bool zeroed) {
  void* p = zeroed ? std::calloc(static_cast<std::size_t>(elements), elementSize)
                   : std::malloc(static_cast<std::size_t>(elements) * elementSize);
  if (p == nullptr) RaiseOutOfMemory();
  return TBlock(p);
}

}  // namespace

TZoMemoryImage::TZoMemoryImage(std::int32_t width, std::int32_t height) {
  // Made in palette mode at once: the result is that of sizing a zeroed
  // colour block and switching it to palette mode, without the colour block.
  const std::int64_t pixels = CheckedPixels(width, height, MaxCreatePixels);
  auto palette = std::make_unique<TZoPalette>(0);
  if (pixels > 0) palette->Add(TransparentBlack);
  AttachPalette(std::move(palette));
  Construct(width, height);
}

TZoMemoryImage::~TZoMemoryImage() { std::free(FData); }

std::unique_ptr<TZoCustomImage> TZoMemoryImage::Create(std::int32_t width, std::int32_t height) {
  return std::make_unique<TZoMemoryImage>(width, height);
}

void TZoMemoryImage::SetSize(std::int32_t width, std::int32_t height) {
  if (width == Width() && height == Height()) return;
  const bool indices = UsesPalette();
  const std::int64_t pixels =
      CheckedPixels(width, height, indices ? MaxPaletteModePixels : MaxColorModePixels);
  const std::size_t element = indices ? sizeof(std::int32_t) : sizeof(TZoColor);
  TBlock block = pixels == 0 ? TBlock() : Allocate(pixels, element, true);

  const std::int64_t oldPixels = std::int64_t{Width()} * Height();
  if (FData != nullptr && oldPixels != 0 && block) {
    const auto* from = static_cast<const std::uint8_t*>(FData);
    auto* to = static_cast<std::uint8_t*>(block.get());
    const std::int32_t rows = std::min(Height(), height);
    const std::size_t oldStride = std::size_t(Width()) * element;
    const std::size_t newStride = std::size_t(width) * element;
    if (width == Width()) {
      std::memcpy(to, from, rows * newStride);
    } else {
      const std::size_t keep = std::size_t(std::min(Width(), width)) * element;
      for (std::int32_t y = 0; y < rows; ++y) {
        std::memcpy(to + y * newStride, from + y * oldStride, keep);
      }
    }
  }
  std::free(FData);
  FData = block.release();
  TZoCustomImage::SetSize(width, height);
}

void TZoMemoryImage::SetUsesPalette(bool on) {
  if (on == UsesPalette()) return;
  const std::int64_t pixels = std::int64_t{Width()} * Height();
  if (on) {
    auto palette = std::make_unique<TZoPalette>(0);
    if (FData != nullptr) {
      TBlock block = Allocate(pixels, sizeof(std::int32_t), false);
      auto* to = static_cast<std::int32_t*>(block.get());
      const TZoColor* from = Colors();
      for (std::int64_t i = 0; i < pixels; ++i) to[i] = palette->FindOrAdd(from[i]);
      std::free(FData);
      FData = block.release();
    }
    AttachPalette(std::move(palette));
    return;
  }
  if (FData != nullptr) {
    if (pixels > MaxColorModePixels) RaiseOutOfMemory();
    TBlock block = Allocate(pixels, sizeof(TZoColor), false);
    auto* to = static_cast<TZoColor*>(block.get());
    const std::int32_t* from = Indices();
    const TZoPalette& palette = *Palette();
    const TZoColor* colors = palette.Colors();
    const auto count = static_cast<std::uint32_t>(palette.Count());
    // An index outside the palette fails here with its message, and the
    // image stays as it was.
    for (std::int64_t i = 0; i < pixels; ++i) {
      const std::int32_t index = from[i];
      to[i] = static_cast<std::uint32_t>(index) < count ? colors[index] : palette.ColorAt(index);
    }
    std::free(FData);
    FData = block.release();
  }
  DetachPalette();
}

void TZoMemoryImage::SetStoredIndex(std::int32_t x, std::int32_t y, std::int32_t index) {
  Indices()[std::int64_t{y} * Width() + x] = index;
}

std::int32_t TZoMemoryImage::GetStoredIndex(std::int32_t x, std::int32_t y) const {
  return Indices()[std::int64_t{y} * Width() + x];
}

void TZoMemoryImage::SetStoredColor(std::int32_t x, std::int32_t y, const TZoColor& c) {
  if (UsesPalette()) {
    TZoCustomImage::SetStoredColor(x, y, c);
  } else {
    Colors()[std::int64_t{y} * Width() + x] = c;
  }
}

TZoColor TZoMemoryImage::GetStoredColor(std::int32_t x, std::int32_t y) const {
  if (UsesPalette()) return TZoCustomImage::GetStoredColor(x, y);
  return Colors()[std::int64_t{y} * Width() + x];
}

void TZoMemoryImage::GetStoredIndices(std::int32_t x0, std::int32_t y, std::int32_t count,
                                      std::int32_t* dest) const {
  if (count <= 0) return;
  std::memcpy(dest, Indices() + std::int64_t{y} * Width() + x0, count * sizeof(std::int32_t));
}

void TZoMemoryImage::SetStoredIndices(std::int32_t x0, std::int32_t y, std::int32_t count,
                                      const std::int32_t* src) {
  if (count <= 0) return;
  std::memcpy(Indices() + std::int64_t{y} * Width() + x0, src, count * sizeof(std::int32_t));
}

void TZoMemoryImage::SetStoredColors(std::int32_t x0, std::int32_t y, std::int32_t count,
                                     const TZoColor* src) {
  if (count <= 0) return;
  const std::int64_t start = std::int64_t{y} * Width() + x0;
  if (!UsesPalette()) {
    std::memcpy(Colors() + start, src, count * sizeof(TZoColor));
    return;
  }
  TZoPalette* palette = Palette();
  std::int32_t* to = Indices() + start;
  for (std::int32_t i = 0; i < count; ++i) to[i] = palette->FindOrAdd(src[i]);
}

void TZoMemoryImage::GetStoredColors(std::int32_t x0, std::int32_t y, std::int32_t count,
                                     TZoColor* dest) const {
  if (count <= 0) return;
  const std::int64_t start = std::int64_t{y} * Width() + x0;
  if (!UsesPalette()) {
    std::memcpy(dest, Colors() + start, count * sizeof(TZoColor));
    return;
  }
  const TZoPalette& palette = *Palette();
  const TZoColor* colors = palette.Colors();
  const auto limit = static_cast<std::uint32_t>(palette.Count());
  const std::int32_t* from = Indices() + start;
  for (std::int32_t i = 0; i < count; ++i) {
    const std::int32_t index = from[i];
    dest[i] = static_cast<std::uint32_t>(index) < limit ? colors[index] : palette.ColorAt(index);
  }
}
