// PNG bytes in memory to plain 8-bit pixels, and back, in one call each.
// Each call makes its own reader or writer, so calls on several threads at
// once share nothing. Failures are the reader's and writer's own (Exception,
// a std::exception; what() is the message).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "image/ZoImages.h"
#include "png/PNGcomn.h"

namespace zoimage {

struct TDecodeOptions {
  // The most pixels an image may have; a larger one is refused from its
  // header, before anything is allocated. The default is the reader's
  // (the image storage caps colour images at MaxColorModePixels besides).
  std::int64_t MaxPixels = MaxPaletteModePixels;
  // The longest chunk accepted; a longer one is refused from its length
  // field, before its data are read. The default is the reader's.
  std::int64_t MaxChunkBytes = MaxChunkLength;
  std::int32_t Threads = 0;  // 0: all available processors; 1: the calling thread only
};

struct TDecodedImage {
  std::int32_t Width = 0, Height = 0;
  // Row-major, no padding: 4 bytes a pixel (red, green, blue, alpha) from
  // DecodeRGBA8, 1 byte a pixel (grey) from DecodeGrey8.
  std::vector<std::uint8_t> Pixels;
};

// Every channel is the high byte of the colour the reader gives the pixel;
// alpha is 0 where tRNS makes a pixel transparent, 255 where the file has
// no alpha.
TDecodedImage DecodeRGBA8(const void* png, std::size_t size, const TDecodeOptions& = {});
// The high byte of GreyLevel of the colour the reader gives the pixel.
TDecodedImage DecodeGrey8(const void* png, std::size_t size, const TDecodeOptions& = {});

// An exact PNG of width x height RGBA8 pixels (row-major, no padding):
// 8-bit RGBA, or 8-bit RGB (with a tRNS key where one colour marks exactly
// the transparent pixels) when that keeps every pixel. zlib level 9.
std::vector<std::uint8_t> EncodeRGBA8(const void* rgba, std::int32_t width, std::int32_t height,
                                      std::int32_t threads = 0);

// Messages of the one-call API, given in ZoPNGEncode.cpp.
extern const char* const SInvalidImageSize;

}  // namespace zoimage
