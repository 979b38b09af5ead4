// Colours, palettes, the grey level and the image library's failures.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "runtime/Exceptions.h"

namespace zoimage {

struct TZoColor {
  std::uint16_t red = 0;
  std::uint16_t green = 0;
  std::uint16_t blue = 0;
  std::uint16_t alpha = 0;

  friend bool operator==(const TZoColor& a, const TZoColor& b) {
    return a.red == b.red && a.green == b.green && a.blue == b.blue && a.alpha == b.alpha;
  }
};
static_assert(sizeof(TZoColor) == 8, "TZoColor is 8 bytes with no gaps");

inline constexpr TZoColor OpaqueBlack{0, 0, 0, 0xFFFF};
inline constexpr TZoColor TransparentBlack{0, 0, 0, 0};

enum TImageErrorCode : int {
  ieInvalidIndex,
  ieNoImageToWrite,
  ieFileMissing,
  ieNoStream,
  iePaletteWord,
  ieHorizontalWord,
  ieVerticalWord,
  ieExtraWord,
  ieTypeExists,
  ieReaderExists,
  ieWriterExists,
  ieDetectFailed,
  ieTypeUnknown,
  ieReadFailed,
  ieWriteFailed,
  ieNoPalette,
};

extern const char* const ImageErrorTexts[16];
// Texts of the handler drivers and of loading and saving, outside the table;
// both are given in ZoColors.cpp.
extern const char* const SWrongImageFormat;
extern const char* const SNoImageReader;
extern const char* const SNoImageWriter;

ZO_DECLARE_EXCEPTION(ZoImageException, Exception);

[[noreturn]] void RaiseImageError(TImageErrorCode code);
[[noreturn]] void RaiseImageError(TImageErrorCode code, const std::string& text);
// ieInvalidIndex with its word and the index: "Invalid palette index 7".
[[noreturn]] void RaiseInvalidIndex(TImageErrorCode word, std::int32_t index);

class TZoCustomImage;
class TZoColorIndex;

// An ordered, growable list of colours; repeats allowed.
class TZoPalette {
 public:
  explicit TZoPalette(std::int32_t capacity = 0);
  virtual ~TZoPalette();
  TZoPalette(const TZoPalette&) = delete;
  TZoPalette& operator=(const TZoPalette&) = delete;

  std::int32_t Count() const { return FCount; }
  std::int32_t Capacity() const { return FCapacity; }
  TZoColor ColorAt(std::int32_t i) const;
  // Entries 0 .. Count-1, unvalidated, for loops over the whole palette.
  const TZoColor* Colors() const { return FStorage; }

  virtual void SetCount(std::int32_t n);
  virtual void SetColorAt(std::int32_t i, const TZoColor& c);
  virtual void ValidateIndex(std::int32_t i) const;
  virtual void Grow();
  virtual void BuildFromImage(const TZoCustomImage& image);
  virtual void CopyFrom(const TZoPalette& other);
  virtual void MergeFrom(const TZoPalette& other);
  // The highest index of an equal entry, else Add(c). O(1) expected.
  virtual std::int32_t FindOrAdd(const TZoColor& c);
  // indices[i] := FindOrAdd(colors[i]) for i = 0 .. count-1 in order (a
  // colour added early in the batch is found later in it), with the index
  // lookups of a stretch of colours overlapped.
  void FindOrAddMany(const TZoColor* colors, std::int32_t count, std::int32_t* indices);
  virtual std::int32_t Add(const TZoColor& c);
  virtual void Clear();

 private:
  TZoColor* FStorage = nullptr;
  std::int32_t FCount = 0;
  std::int32_t FCapacity = 0;
  // The index, made and brought up to date with the entries.
  TZoColorIndex& FreshIndex();

  // Colour -> highest index, beside the entries; rebuilt when stale.
  std::unique_ptr<TZoColorIndex> FIndex;
  bool FIndexStale = false;
};

// A new grey palette of 256 entries; entry v = (v*257, v*257, v*257, 0xFFFF).
std::unique_ptr<TZoPalette> MakeGreyPalette();

// Weights for red, green and blue, as single-precision values.
inline constexpr float GreyWeights[3] = {0.299f, 0.587f, 0.114f};
std::uint16_t GreyLevel(const TZoColor& c);

}  // namespace zoimage
