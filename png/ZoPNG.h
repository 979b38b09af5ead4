// PNG bytes in memory to pixels of a chosen layout, and back, in one call
// each. Each call makes its own reader or writer, so calls on several
// threads at once share nothing. Failures are the reader's and writer's own
// (Exception, a std::exception; what() is the message): ELimitExceeded for
// what a caller's limit refuses, PNGImageException for a broken file,
// Ezliberror for broken image data that zlib refuses, EStreamError and its
// kin for files and memory, ZoImageException for a bad argument.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "deflate/ZoZStreams.h"
#include "image/ZoImages.h"
#include "png/PNGcomn.h"
#include "runtime/Exceptions.h"

namespace zoimage {

// How pixels lie in memory: channels in the order named, each one byte or
// one std::uint16_t in the machine's byte order. 16-bit formats take the
// reader's 16-bit colour, 8-bit formats its high byte; grey is GreyLevel of
// the colour; alpha is 0 where tRNS makes a pixel transparent and full where
// the file has no alpha; RGB formats drop alpha.
enum class TPixelFormat { Grey8, GreyAlpha8, RGB8, RGBA8, Grey16, GreyAlpha16, RGB16, RGBA16 };

// Bytes of one pixel: 1 to 8; 0 for a value that names no format.
std::size_t BytesPerPixel(TPixelFormat format);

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
  // Row-major, no padding, BytesPerPixel(Format) bytes a pixel.
  std::vector<std::uint8_t> Pixels;
  TPixelFormat Format = TPixelFormat::RGBA8;
};

// The IHDR fields, read from the signature and the first chunk alone.
struct TImageInfo {
  std::int32_t Width, Height;
  std::int32_t BitDepth, ColorType;
  bool Interlaced;
};

// Refuses what the reader refuses from the header: not PNG data, a format
// it does not decode, a size the image storage cannot hold.
TImageInfo ReadImageInfo(const void* png, std::size_t size);

TDecodedImage Decode(const void* png, std::size_t size, TPixelFormat format,
                     const TDecodeOptions& options = {});
TDecodedImage DecodeFile(const std::string& path, TPixelFormat format,
                         const TDecodeOptions& options = {});
// Row y at pixels + y * stride (stride 0: rows packed). A stride below one
// row, or a buffer that cannot hold the last row, is refused from the header
// before anything is written. After a failure the rows stored stay.
void DecodeInto(const void* png, std::size_t size, TPixelFormat format, void* pixels,
                std::size_t bufferSize, std::size_t stride, const TDecodeOptions& options = {});
// Each row, top to bottom, as it is decoded; row points to one packed row,
// valid during the call. A non-interlaced picture is held a few rows at a
// time; an interlaced one is decoded whole first. A failure after some rows
// is thrown after those rows were given.
void DecodeRows(const void* png, std::size_t size, TPixelFormat format,
                const std::function<void(std::int32_t y, const void* row)>& onRow,
                const TDecodeOptions& options = {});

struct TEncodeOptions {
  // 9: zlib's level-9 bytes, made by the engine on several processors;
  // 0 to 8: zlib at that level.
  std::int32_t Level = 9;
  std::int32_t Threads = 0;  // 0: all available processors; 1: the calling thread only
};

// An exact PNG of width x height pixels of the format, row y at
// pixels + y * stride (stride 0: rows packed): reading it back in the same
// format gives every pixel. The writer may choose a smaller exact form (no
// alpha channel where every pixel is opaque, or a tRNS key).
std::vector<std::uint8_t> Encode(const void* pixels, std::int32_t width, std::int32_t height,
                                 std::size_t stride, TPixelFormat format,
                                 const TEncodeOptions& options = {});

// Every channel is the high byte of the colour the reader gives the pixel;
// alpha is 0 where tRNS makes a pixel transparent, 255 where the file has
// no alpha. Decode to RGBA8.
TDecodedImage DecodeRGBA8(const void* png, std::size_t size, const TDecodeOptions& = {});
// The high byte of GreyLevel of the colour the reader gives the pixel. Decode to Grey8.
TDecodedImage DecodeGrey8(const void* png, std::size_t size, const TDecodeOptions& = {});

// Encode of packed RGBA8 pixels at level 9: 8-bit RGBA, or 8-bit RGB (with
// a tRNS key where one colour marks exactly the transparent pixels) when
// that keeps every pixel.
std::vector<std::uint8_t> EncodeRGBA8(const void* rgba, std::int32_t width, std::int32_t height,
                                      std::int32_t threads = 0);

// Messages of the one-call API, given in ZoPNGEncode.cpp and ZoPNGDecode.cpp.
extern const char* const SInvalidImageSize;
extern const char* const SUnknownPixelFormat;
extern const char* const SStrideTooSmall;
extern const char* const SBufferTooSmall;

}  // namespace zoimage
