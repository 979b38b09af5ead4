// The memory image: one row-major block of indices or colours. Palette mode
// starts with one byte per index and widens the block to 32-bit indices the
// first time an index outside 0 .. 255 is stored; reads give the same values
// either way.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "image/ZoImages.h"
#include "runtime/Memory.h"

namespace zoimage {

namespace {

// Keeps an image's pixels in FData, a malloc or calloc block whose element type is not stored with
// it: colours without a palette, bytes while FByteIndices is set, 32-bit indices otherwise. Block,
// flag and palette therefore have to change together. Code that replaces the block fills a new one
// held by a TBlock and only then frees the old, so a throw on the way leaves the pixels as they
// were. In palette mode colour rows pass through the palette's FindOrAddMany into StoreIndices and
// come back through ColorsOfIndices. Coordinates are not range-checked here, so callers must stay
// inside the image.
struct TFreeBlock {
  void operator()(void* p) const { std::free(p); }
};
using TBlock = std::unique_ptr<void, TFreeBlock>;

// Colours looked up in the palette per step of a row store.
constexpr std::int32_t ColorStep = 2048;

// The pixel count of width x height, refused beyond limit before anything
// is allocated.
std::int64_t CheckedPixels(std::int32_t width, std::int32_t height, std::int64_t limit) {
  // Tested before multiplying, because two negative sides give a positive product: -2 x -3 would
  // pass as 6 pixels.
  if (width < 0 || height < 0) RaiseOutOfMemory();
  const std::int64_t pixels = std::int64_t{width} * height;
  if (pixels > limit) RaiseOutOfMemory();
  return pixels;
}

// Callers keep elements above 0: malloc may return null for zero bytes, which would be reported
// here as out of memory.
TBlock Allocate(std::int64_t elements, std::size_t elementSize, bool zeroed) {
  const std::size_t bytes = static_cast<std::size_t>(elements) * elementSize;
  void* p =
      zeroed ? std::calloc(static_cast<std::size_t>(elements), elementSize) : std::malloc(bytes);
  if (p == nullptr) RaiseOutOfMemory();
  AdviseHugePages(p, bytes);
  return TBlock(p);
}

// Every index lies in 0 .. 255 (one OR over the row, no branch per index).
bool FitBytes(const std::int32_t* src, std::int32_t count) {
  // A negative index has its top bit set once unsigned, so it fails the test like any large one: 3
  // | 256 is 259, above 255. A count of 0 fits.
  std::uint32_t any = 0;
  for (std::int32_t i = 0; i < count; ++i) any |= static_cast<std::uint32_t>(src[i]);
  return any <= 0xFF;
}

// Keeps only the low 8 bits, so 300 would become 44; the store paths call FitBytes first.
void NarrowInto(std::uint8_t* to, const std::int32_t* from, std::int64_t count) {
  for (std::int64_t i = 0; i < count; ++i) to[i] = static_cast<std::uint8_t>(from[i]);
}

void WidenInto(std::int32_t* to, const std::uint8_t* from, std::int64_t count) {
  for (std::int64_t i = 0; i < count; ++i) to[i] = from[i];
}

// A block of pixels 32-bit indices whose first kept ones are those of bytes.
TBlock WidenedBlock(const std::uint8_t* bytes, std::int64_t kept, std::int64_t pixels) {
  // Elements from kept onward are uninitialised, and the caller has to write them before they are
  // read.
  TBlock block = Allocate(pixels, sizeof(std::int32_t), false);
  WidenInto(static_cast<std::int32_t*>(block.get()), bytes, kept);
  return block;
}

// Fills the colours of indices, each checked against the palette as ColorAt
// would check it.
template <class T>
void ColorsOfIndices(const TZoPalette& palette, const T* from, std::int64_t count, TZoColor* to) {
  const TZoColor* colors = palette.Colors();
  const auto limit = static_cast<std::uint32_t>(palette.Count());
  for (std::int64_t i = 0; i < count; ++i) {
    const auto index = static_cast<std::int32_t>(from[i]);
    // The unsigned comparison catches negative indices too, as -1 becomes 4294967295. A bad index
    // goes to ColorAt, which raises the error.
    to[i] = static_cast<std::uint32_t>(index) < limit ? colors[index] : palette.ColorAt(index);
  }
}

}  // namespace

TZoMemoryImage::TZoMemoryImage(std::int32_t width, std::int32_t height) {
  // Made in palette mode at once: the result is that of sizing a zeroed
  // colour block and switching it to palette mode, without the colour block.
  const std::int64_t pixels = CheckedPixels(width, height, MaxCreatePixels);
  auto palette = std::make_unique<TZoPalette>(0);
  // Zeroed index bytes all name entry 0, so that entry has to exist. An image without pixels names
  // none and keeps an empty palette.
  if (pixels > 0) palette->Add(TransparentBlack);
  AttachPalette(std::move(palette));
  Construct(width, height);
}

TZoMemoryImage::~TZoMemoryImage() { std::free(FData); }

std::unique_ptr<TZoCustomImage> TZoMemoryImage::Create(std::int32_t width, std::int32_t height) {
  return std::make_unique<TZoMemoryImage>(width, height);
}

// Crops or extends at the right and bottom edges. Pixels that are new hold zero, which is index 0
// in palette mode and an all-zero colour otherwise.
void TZoMemoryImage::SetSize(std::int32_t width, std::int32_t height) {
  if (width == Width() && height == Height()) return;
  const bool indices = UsesPalette();
  const std::int64_t pixels =
      CheckedPixels(width, height, indices ? MaxPaletteModePixels : MaxColorModePixels);
  const std::int64_t oldPixels = std::int64_t{Width()} * Height();
  const bool keep = FData != nullptr && oldPixels != 0;
  // Kept 32-bit indices stay 32-bit; a fresh index block starts with bytes.
  const bool byteIndices = indices && (FByteIndices || !keep);
  const std::size_t element = !indices      ? sizeof(TZoColor)
                              : byteIndices ? sizeof(std::uint8_t)
                                            : sizeof(std::int32_t);
  TBlock block = pixels == 0 ? TBlock() : Allocate(pixels, element, true);

  if (keep && block) {
    const auto* from = static_cast<const std::uint8_t*>(FData);
    auto* to = static_cast<std::uint8_t*>(block.get());
    const std::int32_t rows = std::min(Height(), height);
    const std::size_t oldStride = std::size_t(Width()) * element;
    const std::size_t newStride = std::size_t(width) * element;
    if (width == Width()) {
      std::memcpy(to, from, rows * newStride);
    } else {
      // Each row moves to its new stride. Going from 4 to 6 byte indices per row, row 1 moves from
      // offset 4 to offset 6, and the 2 bytes after its 4 kept ones stay zero from calloc.
      const std::size_t kept = std::size_t(std::min(Width(), width)) * element;
      for (std::int32_t y = 0; y < rows; ++y) {
        std::memcpy(to + y * newStride, from + y * oldStride, kept);
      }
    }
  }
  std::free(FData);
  FData = block.release();
  FByteIndices = byteIndices;
  // Called last because the copy above still needs the old Width() and Height().
  TZoCustomImage::SetSize(width, height);
}

void TZoMemoryImage::SetUsesPalette(bool on) {
  if (on == UsesPalette()) return;
  const std::int64_t pixels = std::int64_t{Width()} * Height();
  if (on) {
    auto palette = std::make_unique<TZoPalette>(0);
    bool byteIndices = true;
    if (FData != nullptr) {
      // Built aside, so that a failure leaves the colour block as it was.
      TBlock block = Allocate(pixels, sizeof(std::uint8_t), false);
      const TZoColor* from = Colors();
      std::int32_t found[ColorStep];
      for (std::int64_t start = 0; start < pixels; start += ColorStep) {
        const auto count =
            static_cast<std::int32_t>(std::min<std::int64_t>(ColorStep, pixels - start));
        // Equal colours get the same index, and new ones are numbered in the order they first
        // appear, row by row.
        palette->FindOrAddMany(from + start, count, found);
        if (byteIndices && !FitBytes(found, count)) {
          // Earlier steps all fitted in bytes, so just the first start indices are carried over.
          // If the 257th distinct colour turns up in the third step, 4096 bytes are widened and
          // this step's indices follow as 32-bit values. The old byte block is freed by the
          // assignment, after it has been read.
          block = WidenedBlock(static_cast<const std::uint8_t*>(block.get()), start, pixels);
          byteIndices = false;
        }
        if (byteIndices) {
          NarrowInto(static_cast<std::uint8_t*>(block.get()) + start, found, count);
        } else {
          std::memcpy(static_cast<std::int32_t*>(block.get()) + start, found,
                      count * sizeof(std::int32_t));
        }
      }
      std::free(FData);
      FData = block.release();
    }
    FByteIndices = byteIndices;
    AttachPalette(std::move(palette));
    return;
  }
  if (FData != nullptr) {
    // The two modes have separate pixel limits, so a size accepted in palette mode is checked
    // again before the colour block is allocated.
    if (pixels > MaxColorModePixels) RaiseOutOfMemory();
    TBlock block = Allocate(pixels, sizeof(TZoColor), false);
    auto* to = static_cast<TZoColor*>(block.get());
    // An index outside the palette fails here with its message, and the
    // image stays as it was.
    if (FByteIndices) {
      ColorsOfIndices(*Palette(), Bytes(), pixels, to);
    } else {
      ColorsOfIndices(*Palette(), Indices(), pixels, to);
    }
    std::free(FData);
    FData = block.release();
  }
  // IndexByteRow tests this flag and not the palette, so leaving it set would hand out colours as
  // index bytes. The palette is detached last because the conversion above reads it.
  FByteIndices = false;
  DetachPalette();
}

// Call only while FByteIndices is set, since the block is read as bytes. The old block is freed,
// so pointers into it, such as those from IndexByteRow, end here.
void TZoMemoryImage::WidenIndices() {
  const std::int64_t pixels = std::int64_t{Width()} * Height();
  if (FData != nullptr) {
    TBlock block = WidenedBlock(Bytes(), pixels, pixels);
    std::free(FData);
    FData = block.release();
  }
  FByteIndices = false;
}

void TZoMemoryImage::StoreIndices(std::int64_t start, std::int32_t count, const std::int32_t* src) {
  if (FByteIndices) {
    // The whole run is tested before anything is written, so a run is never stored partly as
    // bytes. Indices() has to be fetched after WidenIndices, which replaces FData.
    if (FitBytes(src, count)) {
      NarrowInto(Bytes() + start, src, count);
      return;
    }
    WidenIndices();
  }
  std::memcpy(Indices() + start, src, count * sizeof(std::int32_t));
}

void TZoMemoryImage::SetStoredIndex(std::int32_t x, std::int32_t y, std::int32_t index) {
  const std::int64_t i = std::int64_t{y} * Width() + x;
  if (FByteIndices) {
    if (static_cast<std::uint32_t>(index) <= 0xFF) {
      Bytes()[i] = static_cast<std::uint8_t>(index);
      return;
    }
    WidenIndices();
  }
  Indices()[i] = index;
}

std::int32_t TZoMemoryImage::GetStoredIndex(std::int32_t x, std::int32_t y) const {
  const std::int64_t i = std::int64_t{y} * Width() + x;
  return FByteIndices ? Bytes()[i] : Indices()[i];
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
  // A negative count would turn into a huge size in memcpy.
  if (count <= 0) return;
  const std::int64_t start = std::int64_t{y} * Width() + x0;
  if (FByteIndices) {
    WidenInto(dest, Bytes() + start, count);
  } else {
    std::memcpy(dest, Indices() + start, count * sizeof(std::int32_t));
  }
}

void TZoMemoryImage::SetStoredIndices(std::int32_t x0, std::int32_t y, std::int32_t count,
                                      const std::int32_t* src) {
  if (count <= 0) return;
  StoreIndices(std::int64_t{y} * Width() + x0, count, src);
}

void TZoMemoryImage::GetStoredIndexBytes(std::int32_t x0, std::int32_t y, std::int32_t count,
                                         std::uint8_t* dest) const {
  if (count <= 0) return;
  const std::int64_t start = std::int64_t{y} * Width() + x0;
  if (FByteIndices) {
    std::memcpy(dest, Bytes() + start, static_cast<std::size_t>(count));
  } else {
    NarrowInto(dest, Indices() + start, count);
  }
}

void TZoMemoryImage::SetStoredIndexBytes(std::int32_t x0, std::int32_t y, std::int32_t count,
                                         const std::uint8_t* src) {
  if (count <= 0) return;
  const std::int64_t start = std::int64_t{y} * Width() + x0;
  if (FByteIndices) {
    std::memcpy(Bytes() + start, src, static_cast<std::size_t>(count));
  } else {
    // Bytes fit either layout, so this store never has to widen, and a 32-bit block stays 32-bit.
    WidenInto(Indices() + start, src, count);
  }
}

// Returns null for an empty image, in colour mode and once the indices are 32-bit, so callers need
// another path for those cases. The pointer lasts until the block is replaced by a widening store,
// a resize or a mode switch.
std::uint8_t* TZoMemoryImage::IndexByteRow(std::int32_t y) {
  if (!FByteIndices || FData == nullptr) return nullptr;
  return Bytes() + std::int64_t{y} * Width();
}

const std::uint8_t* TZoMemoryImage::IndexByteRow(std::int32_t y) const {
  return const_cast<TZoMemoryImage*>(this)->IndexByteRow(y);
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
  std::int32_t found[ColorStep];
  // A run of 5000 colours is stored as 2048, 2048 and 904. The block may widen between steps,
  // which is harmless because StoreIndices looks at FByteIndices each time. If a step throws, the
  // earlier ones stay stored.
  for (std::int32_t done = 0; done < count; done += ColorStep) {
    const std::int32_t n = std::min(ColorStep, count - done);
    palette->FindOrAddMany(src + done, n, found);
    StoreIndices(start + done, n, found);
  }
}

void TZoMemoryImage::GetStoredColors(std::int32_t x0, std::int32_t y, std::int32_t count,
                                     TZoColor* dest) const {
  if (count <= 0) return;
  const std::int64_t start = std::int64_t{y} * Width() + x0;
  if (!UsesPalette()) {
    std::memcpy(dest, Colors() + start, count * sizeof(TZoColor));
    return;
  }
  if (FByteIndices) {
    // An index outside the palette raises here, after the colours before it have been written to
    // dest.
    ColorsOfIndices(*Palette(), Bytes() + start, count, dest);
  } else {
    ColorsOfIndices(*Palette(), Indices() + start, count, dest);
  }
}

}  // namespace zoimage
