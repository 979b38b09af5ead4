// PNG files for the end-to-end tests: libpng's simplified API as the
// independent encoder and decoder, and hand-made chunks for damaged files.
#pragma once

#include <png.h>
#include <zlib.h>

#include <cstdint>
#include <string>
#include <vector>

namespace pngkit {

// Decodes with libpng into one byte per pixel (format PNG_FORMAT_GRAY) or
// four (PNG_FORMAT_RGBA); empty when libpng refuses the file.
inline std::vector<std::uint8_t> Decode(const std::string& png, png_uint_32 format,
                                        png_uint_32* width = nullptr,
                                        png_uint_32* height = nullptr) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) return {};
  image.format = format;
  std::vector<std::uint8_t> pixels(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) return {};
  if (width) *width = image.width;
  if (height) *height = image.height;
  return pixels;
}

// Encodes width x height pixels of the given format (row-major) with libpng.
inline std::string Encode(png_uint_32 width, png_uint_32 height, png_uint_32 format,
                          const std::vector<std::uint8_t>& pixels) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = width;
  image.height = height;
  image.format = format;
  png_alloc_size_t size = 0;
  if (!png_image_write_get_memory_size(image, size, 0, pixels.data(), 0, nullptr)) return {};
  std::string png(size, '\0');
  if (!png_image_write_to_memory(&image, png.data(), &size, 0, pixels.data(), 0, nullptr)) {
    return {};
  }
  png.resize(size);
  return png;
}

inline std::string Big32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
          static_cast<char>(v)};
}

// One chunk: length, type, data, CRC.
inline std::string Chunk(const std::string& type, const std::string& data) {
  const std::string body = type + data;
  const auto crc = static_cast<std::uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size())));
  return Big32(static_cast<std::uint32_t>(data.size())) + body + Big32(crc);
}

inline std::string Signature() { return std::string("\x89PNG\r\n\x1a\n", 8); }

inline std::string Header(std::uint32_t width, std::uint32_t height, int depth, int colorType,
                          int interlace = 0) {
  return Chunk("IHDR", Big32(width) + Big32(height) + static_cast<char>(depth) +
                           static_cast<char>(colorType) + std::string(2, '\0') +
                           static_cast<char>(interlace));
}

inline std::string Zlib(const std::string& raw) {
  uLongf size = compressBound(static_cast<uLong>(raw.size()));
  std::string out(size, '\0');
  compress2(reinterpret_cast<Bytef*>(out.data()), &size,
            reinterpret_cast<const Bytef*>(raw.data()), static_cast<uLong>(raw.size()), 9);
  out.resize(size);
  return out;
}

inline std::string End() { return Chunk("IEND", ""); }

}  // namespace pngkit
