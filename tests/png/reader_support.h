// What the reader tests share: PNG files built by hand (chunks, zlib), libpng
// as an independent encoder and decoder, and reading into a memory image.
#pragma once

#include <gtest/gtest.h>
#include <png.h>
#include <zlib.h>

#include <csetjmp>
#include <cstdint>
#include <cstring>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "image/Zoimage.h"
#include "png/PNGcomn.h"
#include "png/ZoReadPNG.h"
#include "runtime/Streams.h"

namespace reader_test {

using Bytes = std::vector<std::uint8_t>;

// The modules the reader stands on, started once for the whole program.
class ReaderTest : public testing::Test {
 public:
  static void SetUpTestSuite() {
    if (ImageHandlerRegistry == nullptr) ZoimageStartup();
    PNGcomnStartup();
  }
};

// The reader with its steps and fields in reach of the tests.
class TProbeReader : public TZoReaderPNG {
 public:
  using TZoReaderPNG::BytesPerPixel;
  using TZoReaderPNG::CurrentLine;
  using TZoReaderPNG::HasTransparentKey;
  using TZoReaderPNG::PreviousLine;
  using TZoReaderPNG::TransparentKey;
  using TZoReaderPNG::UnfilterByte;
  using TZoReaderPNG::UnfilterLine;
};

inline void Put32(Bytes& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

inline Bytes Compress(const Bytes& raw) {
  uLongf size = compressBound(static_cast<uLong>(raw.size()));
  Bytes out(size);
  EXPECT_EQ(compress2(out.data(), &size, raw.data(), static_cast<uLong>(raw.size()), 9), Z_OK);
  out.resize(size);
  return out;
}

// A PNG file assembled chunk by chunk; CRCs from zlib's crc32.
class TPngBuilder {
 public:
  TPngBuilder() : FBytes{0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A} {}

  TPngBuilder& Chunk(const std::string& type, const Bytes& data) {
    Put32(FBytes, static_cast<std::uint32_t>(data.size()));
    const std::size_t start = FBytes.size();
    FBytes.insert(FBytes.end(), type.begin(), type.begin() + 4);
    FBytes.insert(FBytes.end(), data.begin(), data.end());
    Put32(FBytes, static_cast<std::uint32_t>(
                      crc32(0, FBytes.data() + start, static_cast<uInt>(FBytes.size() - start))));
    return *this;
  }
  TPngBuilder& Header(std::uint32_t width, std::uint32_t height, std::uint8_t depth,
                      std::uint8_t colorType, std::uint8_t interlace = 0,
                      const std::string& type = "IHDR") {
    Bytes d;
    Put32(d, width);
    Put32(d, height);
    d.insert(d.end(), {depth, colorType, 0, 0, interlace});
    return Chunk(type, d);
  }
  // Raw scanlines (filter bytes included), compressed into one IDAT.
  TPngBuilder& Scanlines(const Bytes& raw) { return Chunk("IDAT", Compress(raw)); }
  TPngBuilder& Palette(const Bytes& rgb) { return Chunk("PLTE", rgb); }
  TPngBuilder& End() { return Chunk("IEND", {}); }
  TPngBuilder& Raw(const Bytes& bytes) {
    FBytes.insert(FBytes.end(), bytes.begin(), bytes.end());
    return *this;
  }
  operator Bytes() const { return FBytes; }

 private:
  Bytes FBytes;
};

// Reads file into image through a fresh reader (or the given one).
inline void ReadInto(const Bytes& file, TZoCustomImage& image, TZoReaderPNG* reader = nullptr) {
  TMemoryStream stream;
  if (!file.empty()) stream.WriteExactly(file.data(), static_cast<std::int32_t>(file.size()));
  stream.SetPosition(0);
  TZoReaderPNG own;
  image.LoadFromStream(&stream, reader != nullptr ? reader : &own);
}

// A failure as the report names it; empty class name when nothing failed.
struct TFailure {
  std::string ClassName;
  std::string Message;
  friend bool operator==(const TFailure&, const TFailure&) = default;
  friend std::ostream& operator<<(std::ostream& os, const TFailure& f) {
    return os << (f.ClassName.empty() ? "no failure" : f.ClassName + ": " + f.Message);
  }
};

inline TFailure ReadFailure(const Bytes& file, TZoCustomImage& image,
                            TZoReaderPNG* reader = nullptr) {
  try {
    ReadInto(file, image, reader);
  } catch (const Exception& e) {
    return {e.ClassName(), e.Message()};
  }
  return {};
}

inline TFailure ReadFailure(const Bytes& file, bool palette = true) {
  TZoMemoryImage image(0, 0);
  image.SetUsesPalette(palette);
  return ReadFailure(file, image);
}

inline const TFailure NoFailure{};
inline const TFailure WrongFormat{"ZoImageException", "Wrong image format"};
inline TFailure PNGFailure(const std::string& message) { return {"PNGImageException", message}; }
inline TFailure ImageFailure(const std::string& message) { return {"ZoImageException", message}; }
inline TFailure ZlibFailure(const std::string& message) { return {"Edecompressionerror", message}; }

inline std::vector<TZoColor> ImageColors(const TZoCustomImage& image) {
  std::vector<TZoColor> out;
  for (std::int32_t y = 0; y < image.Height(); ++y) {
    for (std::int32_t x = 0; x < image.Width(); ++x) out.push_back(image.GetColor(x, y));
  }
  return out;
}

inline std::vector<std::int32_t> ImageIndices(const TZoCustomImage& image) {
  std::vector<std::int32_t> out;
  for (std::int32_t y = 0; y < image.Height(); ++y) {
    for (std::int32_t x = 0; x < image.Width(); ++x) out.push_back(image.GetPixel(x, y));
  }
  return out;
}

inline std::vector<TZoColor> PaletteColors(const TZoPalette& palette) {
  std::vector<TZoColor> out;
  for (std::int32_t i = 0; i < palette.Count(); ++i) out.push_back(palette.ColorAt(i));
  return out;
}

// The Adam7 placement of the PNG standard, pass 0 being the whole image.
struct TPlacement {
  int StartColumn, StartRow, ColumnStep, RowStep;
};
inline constexpr TPlacement Adam7[8] = {{0, 0, 1, 1}, {0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8},
                                        {2, 0, 4, 4}, {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}};

// Pixel offsets (y * width + x) in the order a decoder meets them.
inline std::vector<std::size_t> DecodingOrder(std::uint32_t width, std::uint32_t height,
                                              bool interlaced) {
  std::vector<std::size_t> order;
  for (int p = interlaced ? 1 : 0; p <= (interlaced ? 7 : 0); ++p) {
    const TPlacement& a = Adam7[p];
    for (std::uint32_t y = a.StartRow; y < height; y += a.RowStep) {
      for (std::uint32_t x = a.StartColumn; x < width; x += a.ColumnStep) {
        order.push_back(y * width + x);
      }
    }
  }
  return order;
}

// What a palette image must hold after reading a file that is not indexed:
// colours numbered as they first occur in decoding order.
struct TNumbered {
  std::vector<std::int32_t> Indices;
  std::vector<TZoColor> Palette;
};
inline TNumbered NumberInDecodingOrder(const std::vector<TZoColor>& colors, std::uint32_t width,
                                       std::uint32_t height, bool interlaced) {
  TNumbered out;
  out.Indices.assign(colors.size(), -1);
  std::map<std::uint64_t, std::int32_t> seen;
  for (std::size_t at : DecodingOrder(width, height, interlaced)) {
    std::uint64_t key;
    std::memcpy(&key, &colors[at], sizeof key);
    auto [it, added] = seen.emplace(key, static_cast<std::int32_t>(out.Palette.size()));
    if (added) out.Palette.push_back(colors[at]);
    out.Indices[at] = it->second;
  }
  return out;
}

// ---- libpng ----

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
};

namespace detail {
inline void WriteToBytes(png_structp png, png_bytep data, png_size_t size) {
  auto* out = static_cast<Bytes*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + size);
}
inline void NoFlush(png_structp) {}
inline void NoWarning(png_structp, png_const_charp) {}
struct TReadSource {
  const Bytes* File;
  std::size_t Position;
};
inline void ReadFromBytes(png_structp png, png_bytep data, png_size_t size) {
  auto* src = static_cast<TReadSource*>(png_get_io_ptr(png));
  if (src->Position + size > src->File->size()) png_error(png, "read past the end");
  std::memcpy(data, src->File->data() + src->Position, size);
  src->Position += size;
}
}  // namespace detail

// Encodes image with libpng; false when libpng refused.
inline bool EncodeWithLibpng(const TLibpngImage& image, Bytes* out) {
  std::vector<png_bytep> rows;
  for (const Bytes& r : image.Rows) rows.push_back(const_cast<png_bytep>(r.data()));
  png_structp png =
      png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, &detail::NoWarning);
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_set_write_fn(png, out, &detail::WriteToBytes, &detail::NoFlush);
  png_set_IHDR(png, info, image.Width, image.Height, image.BitDepth, image.ColorType,
               image.Interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  if (!image.Palette.empty()) {
    png_set_PLTE(png, info, image.Palette.data(), static_cast<int>(image.Palette.size()));
  }
  if (!image.PaletteAlpha.empty() || image.HasKey) {
    png_set_tRNS(png, info, image.PaletteAlpha.empty() ? nullptr : image.PaletteAlpha.data(),
                 static_cast<int>(image.PaletteAlpha.size()), image.HasKey ? &image.Key : nullptr);
  }
  png_set_filter(png, 0, image.Filters);
  png_write_info(png, info);
  png_write_image(png, rows.data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

struct TLibpngDecoded {
  std::uint32_t Width = 0;
  std::uint32_t Height = 0;
  int ColorType = 0;
  bool Interlaced = false;
  std::vector<TZoColor> Colors;       // every pixel as 16-bit RGBA
  std::vector<std::int32_t> Indices;  // indexed files: the raw indices
  std::vector<TZoColor> Palette;      // indexed files: PLTE with tRNS alpha
};

// Decodes file with libpng: expanded to 16-bit RGBA, and for indexed files
// also the raw indices and the palette. False when libpng refused.
inline bool DecodeWithLibpng(const Bytes& file, TLibpngDecoded* out) {
  for (int pass = 0; pass < 2; ++pass) {
    const bool expand = pass == 0;
    detail::TReadSource source{&file, 0};
    png_structp png =
        png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, &detail::NoWarning);
    png_infop info = png_create_info_struct(png);
    std::vector<png_byte> image;
    std::vector<png_bytep> rows;
    if (setjmp(png_jmpbuf(png))) {
      png_destroy_read_struct(&png, &info, nullptr);
      return false;
    }
    png_set_read_fn(png, &source, &detail::ReadFromBytes);
    png_read_info(png, info);
    const png_uint_32 width = png_get_image_width(png, info);
    const png_uint_32 height = png_get_image_height(png, info);
    const int colorType = png_get_color_type(png, info);
    out->Width = width;
    out->Height = height;
    out->ColorType = colorType;
    out->Interlaced = png_get_interlace_type(png, info) != PNG_INTERLACE_NONE;
    if (!expand && colorType != PNG_COLOR_TYPE_PALETTE) {
      png_destroy_read_struct(&png, &info, nullptr);
      break;
    }
    if (expand) {
      png_set_expand(png);
      png_set_expand_16(png);
      png_set_gray_to_rgb(png);
    } else {
      png_set_packing(png);
      png_colorp plte = nullptr;
      int count = 0;
      png_get_PLTE(png, info, &plte, &count);
      png_bytep alpha = nullptr;
      int alphaCount = 0;
      png_get_tRNS(png, info, &alpha, &alphaCount, nullptr);
      out->Palette.clear();
      for (int i = 0; i < count; ++i) {
        const auto a = static_cast<std::uint16_t>(i < alphaCount ? alpha[i] * 257 : 0xFFFF);
        out->Palette.push_back(TZoColor{static_cast<std::uint16_t>(plte[i].red * 257),
                                        static_cast<std::uint16_t>(plte[i].green * 257),
                                        static_cast<std::uint16_t>(plte[i].blue * 257), a});
      }
    }
    png_set_interlace_handling(png);
    png_read_update_info(png, info);
    const png_size_t rowBytes = png_get_rowbytes(png, info);
    const int channels = png_get_channels(png, info);
    image.resize(rowBytes * height);
    for (png_uint_32 y = 0; y < height; ++y) rows.push_back(image.data() + y * rowBytes);
    png_read_image(png, rows.data());
    png_read_end(png, nullptr);
    if (expand) {
      out->Colors.clear();
      for (png_uint_32 y = 0; y < height; ++y) {
        for (png_uint_32 x = 0; x < width; ++x) {
          const png_bytep p = rows[y] + x * channels * 2;
          auto s = [&](int k) { return static_cast<std::uint16_t>(p[2 * k] << 8 | p[2 * k + 1]); };
          out->Colors.push_back(
              TZoColor{s(0), s(1), s(2), channels == 4 ? s(3) : std::uint16_t{0xFFFF}});
        }
      }
    } else {
      out->Indices.assign(image.begin(), image.end());
    }
    png_destroy_read_struct(&png, &info, nullptr);
  }
  return true;
}

}  // namespace reader_test

// Colours print as their four channels in failure messages.
inline void PrintTo(const TZoColor& c, std::ostream* os) {
  *os << "(" << c.red << ", " << c.green << ", " << c.blue << ", " << c.alpha << ")";
}
