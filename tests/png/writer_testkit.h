// What the writer tests share: writing to memory, an independent chunk walk,
// zlib's inflate and libpng's decoder with no transforms.
#pragma once

#include <gtest/gtest.h>
#include <png.h>
#include <zlib.h>

#include <csetjmp>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "image/Zoimage.h"
#include "png/ZlibKit.h"
#include "png/ZoWritePNG.h"
#include "runtime/Streams.h"

namespace writer_test {

using Bytes = std::vector<std::uint8_t>;

// The modules the writer stands on, started once for the whole program.
class WriterTest : public testing::Test {
 public:
  static void SetUpTestSuite() {
    if (ImageHandlerRegistry == nullptr) ZoimageStartup();
    PNGcomnStartup();
  }
};

// The writer with its decision results and steps in reach of the tests.
class TProbeWriter : public TZoWriterPNG {
 public:
  // Sets the stream and image of a write for steps called one at a time.
  void Attach(TStream* stream, TZoCustomImage* image) {
    FStream = stream;
    FImage = image;
  }
  using TZoWriterPNG::BytesPerPixel;
  using TZoWriterPNG::Chunk;
  using TZoWriterPNG::ClassifyAlpha;
  using TZoWriterPNG::CurrentLine;
  using TZoWriterPNG::EmitChunk;
  using TZoWriterPNG::FilterByte;
  using TZoWriterPNG::Header;
  using TZoWriterPNG::MaxIDATLength;
  using TZoWriterPNG::PreviousLine;
  using TZoWriterPNG::SetChunkSize;
  using TZoWriterPNG::TransparentColor;
  using TZoWriterPNG::UseTransparencyChunk;
  using TZoWriterPNG::WriterPalette;
};

inline Bytes StreamBytes(TMemoryStream& stream) {
  return Bytes(stream.Memory(), stream.Memory() + stream.Size());
}

inline Bytes WritePNG(TZoCustomImage& image, TZoWriterPNG& writer) {
  TMemoryStream stream;
  image.SaveToStream(&stream, &writer);
  return StreamBytes(stream);
}

inline std::uint32_t Big32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

struct RawChunk {
  std::string Type;
  Bytes Data;
  bool CRCGood = false;
};

// The chunks after the signature, CRCs checked with zlib's crc32.
inline std::vector<RawChunk> Chunks(const Bytes& png) {
  std::vector<RawChunk> chunks;
  std::size_t at = 8;
  while (at + 12 <= png.size()) {
    const std::uint32_t length = Big32(&png[at]);
    if (at + 12 + length > png.size()) break;
    RawChunk c;
    c.Type.assign(reinterpret_cast<const char*>(&png[at + 4]), 4);
    c.Data.assign(png.begin() + at + 8, png.begin() + at + 8 + length);
    uLong crc = crc32(0, &png[at + 4], 4);
    // crc32 given no buffer answers the initial value, so skip empty data.
    if (length > 0) crc = crc32(crc, c.Data.data(), length);
    c.CRCGood = crc == Big32(&png[at + 8 + length]);
    chunks.push_back(std::move(c));
    at += 12 + length;
  }
  return chunks;
}

inline std::string ChunkTypes(const std::vector<RawChunk>& chunks) {
  std::string types;
  for (const RawChunk& c : chunks) types += (types.empty() ? "" : " ") + c.Type;
  return types;
}

// The concatenated IDAT data.
inline Bytes IDATData(const std::vector<RawChunk>& chunks) {
  Bytes data;
  for (const RawChunk& c : chunks) {
    if (c.Type == "IDAT") data.insert(data.end(), c.Data.begin(), c.Data.end());
  }
  return data;
}

// Inflates one complete zlib stream; ok is false unless it ends exactly.
inline Bytes Inflate(const Bytes& compressed, bool* ok) {
  Bytes out;
  z_stream z{};
  inflateInit(&z);
  z.next_in = const_cast<Bytef*>(compressed.data());
  z.avail_in = static_cast<uInt>(compressed.size());
  std::uint8_t buffer[4096];
  int ret;
  do {
    z.next_out = buffer;
    z.avail_out = sizeof buffer;
    ret = inflate(&z, Z_NO_FLUSH);
    out.insert(out.end(), buffer, buffer + (sizeof buffer - z.avail_out));
  } while (ret == Z_OK);
  *ok = ret == Z_STREAM_END && z.avail_in == 0;
  inflateEnd(&z);
  return out;
}


// What libpng makes of a file, with no transforms.
struct Decoded {
  bool Ok = false;
  std::string Error;
  png_uint_32 Width = 0, Height = 0;
  int BitDepth = 0, ColorType = 0;
  std::vector<png_color> Palette;
  bool HasTRNS = false;
  Bytes TRNSAlpha;           // indexed files
  png_color_16 TRNSColor{};  // grey and truecolour files
  std::vector<Bytes> Rows;   // raw samples, 16-bit ones big-endian
};

namespace detail {
struct ReadState {
  const Bytes* Png;
  std::size_t At;
  Decoded* Out;
  std::vector<png_bytep> RowPointers;
};
inline void ReadData(png_structp png, png_bytep dest, png_size_t count) {
  auto* s = static_cast<ReadState*>(png_get_io_ptr(png));
  if (s->At + count > s->Png->size()) png_error(png, "read past the end");
  std::memcpy(dest, s->Png->data() + s->At, count);
  s->At += count;
}
inline void OnError(png_structp png, png_const_charp message) {
  auto* s = static_cast<ReadState*>(png_get_error_ptr(png));
  s->Out->Error = message;
  png_longjmp(png, 1);
}
inline void OnWarning(png_structp, png_const_charp) {}

// Everything this function touches after setjmp lives outside its frame.
inline void Run(ReadState* s, png_structp png, png_infop info) {
  if (setjmp(png_jmpbuf(png))) return;
  png_set_read_fn(png, s, ReadData);
  png_read_info(png, info);
  Decoded& d = *s->Out;
  int interlace, compression, filter;
  png_get_IHDR(png, info, &d.Width, &d.Height, &d.BitDepth, &d.ColorType, &interlace, &compression,
               &filter);
  png_colorp palette;
  int count;
  if (png_get_PLTE(png, info, &palette, &count) & PNG_INFO_PLTE) {
    d.Palette.assign(palette, palette + count);
  }
  png_bytep alpha;
  int alphaCount;
  png_color_16p color;
  if (png_get_tRNS(png, info, &alpha, &alphaCount, &color) & PNG_INFO_tRNS) {
    d.HasTRNS = true;
    if (d.ColorType == PNG_COLOR_TYPE_PALETTE) {
      d.TRNSAlpha.assign(alpha, alpha + alphaCount);
    } else {
      d.TRNSColor = *color;
    }
  }
  d.Rows.assign(d.Height, Bytes(png_get_rowbytes(png, info)));
  for (Bytes& r : d.Rows) s->RowPointers.push_back(r.data());
  png_read_image(png, s->RowPointers.data());
  png_read_end(png, nullptr);
  d.Ok = true;
}
}  // namespace detail

inline Decoded DecodeWithLibpng(const Bytes& file) {
  Decoded d;
  detail::ReadState s{&file, 0, &d, {}};
  png_structp png =
      png_create_read_struct(PNG_LIBPNG_VER_STRING, &s, detail::OnError, detail::OnWarning);
  png_infop info = png_create_info_struct(png);
  detail::Run(&s, png, info);
  png_destroy_read_struct(&png, &info, nullptr);
  return d;
}

// The samples of one colour in a scanline, by colour type; 16-bit ones big-endian.
inline Bytes ExpectedSamples(const TZoColor& c, int colorType, bool words) {
  Bytes out;
  auto put = [&](std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    if (words) out.push_back(static_cast<std::uint8_t>(v));
  };
  const std::uint16_t grey = GreyLevel(c);
  switch (colorType) {
    case 0:
      put(grey);
      break;
    case 2:
      put(c.red);
      put(c.green);
      put(c.blue);
      break;
    case 4:
      put(grey);
      put(c.alpha);
      break;
    case 6:
      put(c.red);
      put(c.green);
      put(c.blue);
      put(c.alpha);
      break;
  }
  return out;
}

// Filter type 0 and the samples of every pixel, row by row.
inline Bytes ExpectedScanlines(const TZoCustomImage& image, int colorType, bool words) {
  Bytes out;
  for (std::int32_t y = 0; y < image.Height(); ++y) {
    out.push_back(0);
    for (std::int32_t x = 0; x < image.Width(); ++x) {
      if (colorType == 3) {
        out.push_back(static_cast<std::uint8_t>(image.GetPixel(x, y)));
      } else {
        const Bytes s = ExpectedSamples(image.GetColor(x, y), colorType, words);
        out.insert(out.end(), s.begin(), s.end());
      }
    }
  }
  return out;
}

// A palette image of the given size with the 256-entry grey palette.
inline std::unique_ptr<TZoMemoryImage> GreyPaletteImage(std::int32_t width, std::int32_t height) {
  auto image = std::make_unique<TZoMemoryImage>(width, height);
  image->Palette()->CopyFrom(*MakeGreyPalette());
  return image;
}

// A colour-mode image holding colours row by row.
inline std::unique_ptr<TZoMemoryImage> ColorImage(std::int32_t width, std::int32_t height,
                                                  const std::vector<TZoColor>& colors) {
  auto image = std::make_unique<TZoMemoryImage>(width, height);
  image->SetUsesPalette(false);
  for (std::int32_t y = 0; y < height; ++y) {
    for (std::int32_t x = 0; x < width; ++x) image->SetColor(x, y, colors[y * width + x]);
  }
  return image;
}

}  // namespace writer_test
