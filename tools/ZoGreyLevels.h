// The grey level of every pixel, as grey2file writes it: a picture that keeps
// one byte per pixel, the 8-bit level of its colour, and the first pixel
// whose colour is no such level.
#pragma once

#include <cstdint>
#include <memory>

#include "image/Zoimage.h"
#include "runtime/Exceptions.h"

namespace zoimage {

// A picture with a pixel whose colour is not an exact 8-bit grey.
ZO_DECLARE_EXCEPTION(ENotGreyLevel, Exception);
// Its text, given in ZoGreyLevels.cpp, takes the pixel's x and y.
extern const char* const SNotGreyLevel;

// The 8-bit level v of an exact opaque grey, (v*257, v*257, v*257, 0xFFFF),
// which is how the reader scales every grey it decodes; -1 for any other.
std::int32_t GreyLevelOf(const TZoColor& c);

// An image in colour mode that keeps of each stored colour only its grey
// level, one byte per pixel in rows, and remembers where a colour that is no
// level was stored. It has no palette and takes no indices.
class TZoGreyLevelImage : public TZoCustomImage {
 public:
  TZoGreyLevelImage();
  ~TZoGreyLevelImage() override;
  const char* ClassName() const override { return "TZoGreyLevelImage"; }

  void SetStoredColor(std::int32_t x, std::int32_t y, const TZoColor& c) override;
  // The grey of the level kept; black for a pixel stored as no level.
  TZoColor GetStoredColor(std::int32_t x, std::int32_t y) const override;
  // There is no palette: both raise "No palette available".
  void SetStoredIndex(std::int32_t x, std::int32_t y, std::int32_t index) override;
  std::int32_t GetStoredIndex(std::int32_t x, std::int32_t y) const override;
  // Stays in colour mode.
  void SetUsesPalette(bool on) override;
  // Sizes the levels afresh, all 0, and forgets the pixels that were no level.
  void SetSize(std::int32_t width, std::int32_t height) override;

  void SetStoredColors(std::int32_t x0, std::int32_t y, std::int32_t count,
                       const TZoColor* src) override;
  void GetStoredColors(std::int32_t x0, std::int32_t y, std::int32_t count,
                       TZoColor* dest) const override;

  // The levels, row-major with rows Width apart; null when there are no pixels.
  const std::uint8_t* Levels() const { return FLevels.get(); }
  // Raises ENotGreyLevel naming the first pixel, in column order (x, then y),
  // that a colour which is no grey level was stored into.
  void CheckGreyLevels() const;
  // What grey2file asks before it writes: a packed file's shape first (a
  // resize keeps exact greys but not the packed bytes), then exact greys.
  void CheckPackedGreys() const;

 private:
  void RememberNotGrey(std::int32_t x, std::int32_t y);

  struct TFree {
    void operator()(std::uint8_t* p) const;
  };
  std::unique_ptr<std::uint8_t, TFree> FLevels;
  // The first pixel stored as no level, in column order; FNotGreyX is
  // INT32_MAX while there is none.
  std::int32_t FNotGreyX;
  std::int32_t FNotGreyY;
};

}  // namespace zoimage
