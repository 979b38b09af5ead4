// The byte layout shared by both tools: a raw byte file of W*H bytes is an
// image of W x H palette indices taken column by column (byte x*H + y is
// pixel (x, y)), and the size rule picks a near-square W x H for n bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "image/Zoimage.h"
#include "runtime/Exceptions.h"
#include "runtime/Memory.h"

namespace zoimage {

class TStream;
struct TRowPiece;

// An input whose bytes cannot be packed into one image.
ZO_DECLARE_EXCEPTION(EFileTooLarge, EStreamError);
// Its message, given in ZoByteLayout.cpp, takes the path, the count as text
// and the limit.
extern const char* const SFileTooLarge;

// A picture whose shape is not the one SizeRule gives its pixel count: never
// a packed file's, so a resize or a crop of one.
ZO_DECLARE_EXCEPTION(ENotPackedShape, Exception);
// Its text, given in ZoByteLayout.cpp, takes the width and the height.
extern const char* const SNotPackedShape;

// The first i from limit down to 1 that divides n; limit itself for n = 0.
std::int32_t LargestDivisorUpTo(std::int32_t n, std::int32_t limit);

struct TImageSize {
  std::int32_t Width;
  std::int32_t Height;
};

// W = LargestDivisorUpTo(n, round(sqrt n) + 1), H = n div W. A negative n
// raises EInvalidOp.
TImageSize SizeRule(std::int32_t n);

// Raises ENotPackedShape unless width x height is SizeRule(width * height),
// with at most MaxCreatePixels pixels.
void CheckPackedShape(std::int32_t width, std::int32_t height);

// Packs exactly n bytes of source into a new W x H palette image with the
// grey palette. The source is read in large blocks and not read past n.
std::unique_ptr<TZoMemoryImage> PackBytes(std::int32_t n, TStream& source);

// Reads width * height bytes of a source, column by column as PackBytes
// packs them, into rows of width bytes rowStride apart: byte x*height + y
// is rows[y*rowStride + x]. Bands of whole columns are transposed on the
// threads while the next band is read. Its memory is taken first, so that
// a caller can go another way before anything is read.
class TColumnsReader {
 public:
  // Room for the bands of a width x height image; none where bands of at
  // least a tile of whole columns do not fit the budget (one column, or
  // columns too tall) or where the system has no memory for them.
  TColumnsReader(std::int32_t width, std::int32_t height);
  bool Ready() const { return static_cast<bool>(FBands); }
  // IN: Ready().
  void Read(TStream& source, std::uint8_t* rows, std::size_t rowStride);

 private:
  std::int32_t FWidth;
  std::int32_t FHeight;
  std::int32_t FBandColumns;
  std::size_t FBandBytes;
  TPageBlock FBands;
};

// Writes every pixel's index (its low 8 bits) as one byte, column by column.
void WriteRawBytes(const TZoCustomImage& image, TStream& dest);
// The same into the stream open makes, called once before the first byte is
// written: beside the transposition of the first band where there are
// several, so that making the output (emptying an old file) overlaps it.
void WriteRawBytes(const TZoCustomImage& image, const std::function<TStream&()>& open);
// Writes a width x height plane of bytes, row-major with rows width apart,
// column by column: byte x*height + y is pixels[y*width + x].
void WriteByteColumns(const std::uint8_t* pixels, std::int32_t width, std::int32_t height,
                      TStream& dest);
void WriteByteColumns(const std::uint8_t* pixels, std::int32_t width, std::int32_t height,
                      const std::function<TStream&()>& open);

// Whether WriteByteColumns writes a width x height plane in bands
// transposed on several threads, as the rows in pieces are written.
bool ColumnsSpread(std::int32_t width, std::int32_t height);
// WriteByteColumns of rows in pieces where they lie (TStoredIndexRows): the
// same bytes, in the same writes. IN: ColumnsSpread(width, height).
void WriteRowPieceColumns(const TRowPiece* pieces, const std::uint32_t* rowStarts,
                          std::int32_t width, std::int32_t height,
                          const std::function<TStream&()>& open);

}  // namespace zoimage
