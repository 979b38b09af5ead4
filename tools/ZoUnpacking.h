// png2file's and grey2file's steps over streams, shared by the programs and
// the front ends that hold their input elsewhere (tools/ZoInMemory, the
// page): a PNG loaded whole and checked first, so that one that fails leaves
// no output behind, then its bytes written column by column.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "image/Zoimage.h"
#include "tools/ZoGreyLevels.h"

namespace zoimage {

class TStream;

// What png2file writes: every pixel's palette index of any PNG the reader
// takes.
class TUnpackedPNG {
 public:
  // From png's position on. A memory stream's bytes that hold a PNG of
  // stored rows (TStoredIndexRows) are lent, not copied: they must stay
  // until the last WriteTo.
  explicit TUnpackedPNG(TStream& png);
  // From the file at path, closed again once read. A PNG of stored rows
  // (TStoredIndexRows) is taken where its rows lie in the file's bytes.
  explicit TUnpackedPNG(const std::string& path);
  ~TUnpackedPNG();
  // The bytes WriteTo writes, one a pixel.
  std::int64_t ByteCount() const;
  void WriteTo(TStream& dest) const;
  // dest made by open only once the first columns are in hand, so that its
  // making (emptying an old file) overlaps their work.
  void WriteTo(const std::function<TStream&()>& open) const;

  struct TStoredFile;

 private:
  TZoMemoryImage FImage{0, 0};
  std::unique_ptr<TStoredFile> FStored;  // in place of FImage
};

// What grey2file writes: every pixel's grey level of a PNG of a shape
// file2png makes, each pixel an exact opaque grey; any other raises
// ENotPackedShape or ENotGreyLevel.
class TGreyLevelsOfPNG {
 public:
  explicit TGreyLevelsOfPNG(TStream& png);
  // The bytes WriteTo writes, one a pixel.
  std::int64_t ByteCount() const { return std::int64_t{FImage.Width()} * FImage.Height(); }
  void WriteTo(TStream& dest) const;

 private:
  TZoGreyLevelImage FImage;
};

}  // namespace zoimage
