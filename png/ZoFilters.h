// The five filter types of a scanline: their predictors, and whole lines
// filtered and unfiltered with them, for the writer and the reader alike.
#pragma once

#include <cstdint>
#include <cstdlib>

namespace zoimage {

// The predictors of a byte from its unfiltered neighbours: the byte one
// pixel to the left, the byte above, and the byte above that left one.
inline int NonePredictor(int /*left*/, int /*up*/, int /*upperLeft*/) { return 0; }
inline int SubPredictor(int left, int /*up*/, int /*upperLeft*/) { return left; }
inline int UpPredictor(int /*left*/, int up, int /*upperLeft*/) { return up; }
// Computed in int, so that 255 + 255 does not wrap.
inline int AveragePredictor(int left, int up, int /*upperLeft*/) { return (left + up) / 2; }
// The neighbour nearest to left + up - upperLeft; ties go to left, then up.
inline int PaethPredictor(int left, int up, int upperLeft) {
  const int pa = std::abs(up - upperLeft);  // |p - left| with p = left + up - upperLeft
  const int pb = std::abs(left - upperLeft);
  const int pc = std::abs(left + up - 2 * upperLeft);
  return pa <= pb && pa <= pc ? left : pb <= pc ? up : upperLeft;
}

// The predictor of a filter type: 0 None, 1 Sub, 2 Up, 3 Average, 4 Paeth;
// any other type predicts 0.
inline int FilterPredictor(std::uint8_t filterType, int left, int up, int upperLeft) {
  switch (filterType) {
    case 1:
      return SubPredictor(left, up, upperLeft);
    case 2:
      return UpPredictor(left, up, upperLeft);
    case 3:
      return AveragePredictor(left, up, upperLeft);
    case 4:
      return PaethPredictor(left, up, upperLeft);
    default:
      return NonePredictor(left, up, upperLeft);
  }
}

// The predictor of the byte at index of line, given the line before and the
// bytes per pixel; neighbours before the start of a line count as 0.
inline int FilterPredictorAt(std::uint8_t filterType, const std::uint8_t* line,
                             const std::uint8_t* previous, std::uint32_t bytesPerPixel,
                             std::uint32_t index) {
  const bool hasLeft = index >= bytesPerPixel;
  return FilterPredictor(filterType, hasLeft ? line[index - bytesPerPixel] : 0, previous[index],
                         hasLeft ? previous[index - bytesPerPixel] : 0);
}

// out[i] := (line[i] - predictor) mod 256 for the length bytes of an
// unfiltered line, previous being the unfiltered line before it (zeros for
// the first). out must not overlap line.
void FilterLine(std::uint8_t filterType, const std::uint8_t* line, const std::uint8_t* previous,
                std::uint32_t bytesPerPixel, std::uint64_t length, std::uint8_t* out);
// The reverse, in place: line holds the filtered bytes and ends unfiltered.
void UnfilterLine(std::uint8_t filterType, std::uint8_t* line, const std::uint8_t* previous,
                  std::uint32_t bytesPerPixel, std::uint64_t length);

}  // namespace zoimage
