// The image library's failure texts, the grey palette and the grey level.
#include "image/ZoColors.h"

#include <cmath>

namespace zoimage {

const char* const ImageErrorTexts[16] = {
    "Invalid %s index %d",
    "No image to write",
    "File \"%s\" does not exist",
    "No stream to write to",
    "palette",
    "horizontal pixel",
    "vertical pixel",
    "extra",
    "Image type \"%s\" already exists",
    "Image type \"%s\" already has a reader class",
    "Image type \"%s\" already has a writer class",
    "Error while determining image type of stream: %s",
    "Can't determine image type of stream",
    "Error while reading stream: %s",
    "Error while writing stream: %s",
    "No palette available",
};

const char* const SWrongImageFormat = "Wrong image format";
const char* const SNoImageReader = "No image reader given";
const char* const SNoImageWriter = "No image writer given";

void RaiseImageError(TImageErrorCode code) { throw ZoImageException(ImageErrorTexts[code]); }

void RaiseImageError(TImageErrorCode code, const std::string& text) {
  throw ZoImageException(FormatText(ImageErrorTexts[code], text.c_str()));
}

void RaiseInvalidIndex(TImageErrorCode word, std::int32_t index) {
  throw ZoImageException(
      FormatText(ImageErrorTexts[ieInvalidIndex], ImageErrorTexts[word], static_cast<int>(index)));
}

std::unique_ptr<TZoPalette> MakeGreyPalette() {
  auto palette = std::make_unique<TZoPalette>(256);
  for (std::int32_t v = 0; v < 256; ++v) {
    const auto level = static_cast<std::uint16_t>(v * 257);
    palette->SetColorAt(v, TZoColor{level, level, level, 0xFFFF});
  }
  return palette;
}

std::uint16_t GreyLevel(const TZoColor& c) {
  // The products and their sums are exact in extended precision, and in
  // double as well: each weight is a float, a multiple of 2^-27 (0.114f has
  // the smallest exponent), so every product and sum is a multiple of 2^-27
  // below 2^16, 43 bits. The double form gives the same level at a fraction
  // of the cost; nearbyint rounds halves to even in the default rounding mode.
  const double r = static_cast<double>(c.red) * static_cast<double>(GreyWeights[0]);
  const double g = static_cast<double>(c.green) * static_cast<double>(GreyWeights[1]);
  const double b = static_cast<double>(c.blue) * static_cast<double>(GreyWeights[2]);
  const double level = std::nearbyint((r + g) + b);
  if (level > 65535.0) return 65535;
  return static_cast<std::uint16_t>(level);
}

}  // namespace zoimage
