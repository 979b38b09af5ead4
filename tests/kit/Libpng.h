// libpng as the independent encoder and decoder: files written through its
// full API, and read back raw (no transforms) or expanded to 16-bit RGBA.
#pragma once

#include <png.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "image/ZoColors.h"
#include "kit/PngFiles.h"

using namespace zoimage;

namespace testkit {

// What libpng is asked to write.
struct TLibpngImage {
  std::uint32_t Width = 0;
  std::uint32_t Height = 0;
  int BitDepth = 8;
  int ColorType = 0;
  bool Interlaced = false;
  int Filters = PNG_ALL_FILTERS;
  std::vector<Bytes> Rows;  // packed rows as in the file, 16-bit samples big-endian
  std::vector<png_color> Palette;
  Bytes PaletteAlpha;
  bool HasKey = false;
  png_color_16 Key{};
  // tEXt chunks: keyword and text, written before the image data.
  std::vector<std::pair<std::string, std::string>> Texts;
  // libpng's zlib buffer, which bounds its IDAT chunks; 0: libpng's own.
  std::size_t CompressionBufferSize = 0;
};

// An 8-bit image of the colour type from row-major samples.
TLibpngImage EightBitImage(std::uint32_t width, std::uint32_t height, int colorType,
                           const Bytes& samples);

// Encodes image with libpng; false when libpng refused.
bool EncodeWithLibpng(const TLibpngImage& image, Bytes* out);

// What libpng makes of a file with no transforms.
struct TLibpngRaw {
  bool Ok = false;
  std::string Error;
  png_uint_32 Width = 0, Height = 0;
  int BitDepth = 0, ColorType = 0;
  bool Interlaced = false;
  std::vector<png_color> Palette;
  bool HasTRNS = false;
  Bytes TRNSAlpha;           // indexed files
  png_color_16 TRNSColor{};  // grey and truecolour files
  std::vector<Bytes> Rows;   // raw samples, 16-bit ones big-endian
};
TLibpngRaw DecodeRaw(const Bytes& file);

// What libpng makes of a file expanded: every pixel as 16-bit RGBA (samples
// widened by bit replication, no gamma, alpha 0xFFFF where the file has none),
// and for indexed files the raw indices and the palette with its tRNS alpha.
struct TLibpngDecoded {
  std::uint32_t Width = 0;
  std::uint32_t Height = 0;
  int BitDepth = 0;
  int ColorType = 0;
  bool Interlaced = false;
  std::vector<TZoColor> Colors;
  std::vector<std::int32_t> Indices;
  std::vector<TZoColor> Palette;
};
// False when libpng refuses the file.
bool DecodeExpanded(const std::uint8_t* data, std::size_t size, TLibpngDecoded* out);
inline bool DecodeExpanded(const Bytes& file, TLibpngDecoded* out) {
  return DecodeExpanded(file.data(), file.size(), out);
}

// What libpng's own transformations make of a file in one layout: Channels
// 1 (grey), 2 (grey, alpha), 3 (red, green, blue) or 4 (and alpha), each of
// Depth 8 (the high byte of a 16-bit sample) or 16 (in the machine's byte
// order), rows packed; tRNS becomes alpha. Grey from a colour file is not
// asked of it (its weights are its own): Ok is false then, as for a file
// libpng refuses.
struct TLibpngLayout {
  bool Ok = false;
  std::uint32_t Width = 0, Height = 0;
  Bytes Pixels;
};
TLibpngLayout DecodeToLayout(const Bytes& file, int channels, int depth);

}  // namespace testkit
