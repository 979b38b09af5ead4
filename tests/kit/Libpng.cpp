/*
 * Encodes and decodes PNG files with libpng for the tests. Read and EncodeWithLibpng create the
 * libpng structs and destroy them after success and failure alike, while Run and RunWrite hold the
 * setjmp and the libpng calls between. An error in libpng or in a callback goes through OnError,
 * which jumps back to that setjmp and makes the call return false. The public decoders choose a
 * TMode, which decides the transforms Run sets before the rows are sized and read, and then take
 * the results out of TRead.
 */
#include "kit/Libpng.h"

#include <csetjmp>
#include <cstring>

namespace testkit {
namespace {

struct TSource {
  const std::uint8_t* Data;
  std::size_t Size;
  std::size_t At;
  std::string* Error;
};

void ReadData(png_structp png, png_bytep out, png_size_t count) {
  auto* source = static_cast<TSource*>(png_get_io_ptr(png));
  // At does not pass Size, so the subtraction cannot wrap, and png_error does not return, so the
  // copy runs only with enough bytes left.
  if (count > source->Size - source->At) png_error(png, "read past the end");
  std::memcpy(out, source->Data + source->At, count);
  source->At += count;
}

void WriteData(png_structp png, png_bytep data, png_size_t size) {
  auto* out = static_cast<Bytes*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + size);
}

// libpng's default flush, used when none is given, treats the io pointer as a FILE; here it is a
// Bytes.
void NoFlush(png_structp) {}

// libpng requires that an error handler does not return. The message is kept if the caller passed
// a string; encoding passes none.
[[noreturn]] void OnError(png_structp png, png_const_charp message) {
  if (auto* error = static_cast<std::string*>(png_get_error_ptr(png)); error != nullptr) {
    *error = message;
  }
  png_longjmp(png, 1);
}

void OnWarning(png_structp, png_const_charp) {}

// Raw keeps the file's sample format, with depths below 8 still packed; Expanded gives 16-bit
// RGBA, high byte first; Indices gives one byte per palette index; Layout follows TLayoutAsked.
enum class TMode { Raw, Expanded, Indices, Layout };

// The layout a TMode::Layout read asks for.
struct TLayoutAsked {
  // 1 is grey, 2 grey with alpha, 3 RGB and 4 RGBA; a Depth other than 16 gives 8-bit samples.
  int Channels = 4;
  int Depth = 8;
};

// One read's results. Everything a read touches after setjmp lives here,
// outside the frame that longjmp returns to.
struct TRead {
  png_uint_32 Width = 0, Height = 0;
  int BitDepth = 0, ColorType = 0;
  bool Interlaced = false;
  std::vector<png_color> Palette;
  bool HasTRNS = false;
  Bytes TRNSAlpha;
  png_color_16 TRNSColor{};
  std::size_t RowBytes = 0;
  Bytes Pixels;  // every row, one after the other
  std::vector<png_bytep> Rows;
};

bool Run(TSource* source, png_structp png, png_infop info, TMode mode, TRead* r,
         const TLayoutAsked& layout) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_read_fn(png, source, ReadData);
  png_read_info(png, info);
  int interlace, compression, filter;
  png_get_IHDR(png, info, &r->Width, &r->Height, &r->BitDepth, &r->ColorType, &interlace,
               &compression, &filter);
  r->Interlaced = interlace != PNG_INTERLACE_NONE;
  png_colorp palette;
  int count;
  if (png_get_PLTE(png, info, &palette, &count) & PNG_INFO_PLTE) {
    r->Palette.assign(palette, palette + count);
  }
  png_bytep alpha;
  int alphaCount;
  png_color_16p color;
  if (png_get_tRNS(png, info, &alpha, &alphaCount, &color) & PNG_INFO_tRNS) {
    r->HasTRNS = true;
    // An indexed file has one alpha per palette entry, possibly for the first entries only; other
    // files have a single colour that counts as transparent.
    if (r->ColorType == PNG_COLOR_TYPE_PALETTE) {
      r->TRNSAlpha.assign(alpha, alpha + alphaCount);
    } else {
      r->TRNSColor = *color;
    }
  }
  if (mode == TMode::Expanded) {
    // Together the four transforms give 8 bytes per pixel whatever the file's colour type, which
    // DecodeExpanded counts on; opaque alpha is added where neither an alpha channel nor tRNS
    // supplies one.
    png_set_expand(png);
    png_set_gray_to_rgb(png);
    png_set_expand_16(png);
    png_set_add_alpha(png, 0xFFFF, PNG_FILLER_AFTER);
  } else if (mode == TMode::Layout) {
    const bool colorFile = (r->ColorType & PNG_COLOR_MASK_COLOR) != 0;
    const bool greyAsked = layout.Channels <= 2;
    if (colorFile && greyAsked) png_error(png, "grey of a colour file");
    const bool alphaAsked = layout.Channels == 2 || layout.Channels == 4;
    png_set_expand(png);
    if (!greyAsked && !colorFile) png_set_gray_to_rgb(png);
    if (layout.Depth == 16) {
      png_set_expand_16(png);
      // PNG stores 16-bit samples high byte first. If the first byte of the value 1 is 1, the host
      // stores the low byte first and the samples are swapped to its order.
      const std::uint16_t one = 1;
      std::uint8_t first;
      std::memcpy(&first, &one, 1);
      if (first == 1) png_set_swap(png);
    } else {
      png_set_strip_16(png);
    }
    // png_set_expand turns tRNS into an alpha channel, so such a file counts as having alpha.
    const bool fileAlpha = (r->ColorType & PNG_COLOR_MASK_ALPHA) != 0 || r->HasTRNS;
    if (alphaAsked && !fileAlpha) png_set_add_alpha(png, 0xFFFF, PNG_FILLER_AFTER);
    if (!alphaAsked && fileAlpha) png_set_strip_alpha(png);
  } else if (mode == TMode::Indices) {
    if (r->ColorType != PNG_COLOR_TYPE_PALETTE) png_error(png, "not indexed");
    png_set_packing(png);
  }
  png_set_interlace_handling(png);
  png_read_update_info(png, info);
  // The row size is right only after png_read_update_info has applied the transforms: 100 pixels
  // of 8-bit RGB take 300 bytes in the file but 800 when expanded.
  r->RowBytes = png_get_rowbytes(png, info);
  r->Pixels.assign(r->RowBytes * r->Height, 0);
  r->Rows.resize(r->Height);
  for (png_uint_32 y = 0; y < r->Height; ++y) r->Rows[y] = r->Pixels.data() + y * r->RowBytes;
  png_read_image(png, r->Rows.data());
  png_read_end(png, nullptr);
  return true;
}

bool Read(const std::uint8_t* data, std::size_t size, TMode mode, TRead* r,
          std::string* error = nullptr, const TLayoutAsked& layout = {}) {
  TSource source{data, size, 0, error};
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, error, OnError, OnWarning);
  if (png == nullptr) return false;
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    return false;
  }
  const bool ok = Run(&source, png, info, mode, r, layout);
  png_destroy_read_struct(&png, &info, nullptr);
  return ok;
}

// Holds what RunWrite builds, outside its frame like TRead; the pointers borrow from the image,
// which has to outlive the write.
struct TWrite {
  std::vector<png_bytep> Rows;
  std::vector<png_text> Texts;
};

bool RunWrite(const TLibpngImage& image, png_structp png, png_infop info, Bytes* out, TWrite* w) {
  if (setjmp(png_jmpbuf(png))) return false;
  for (const Bytes& r : image.Rows) w->Rows.push_back(const_cast<png_bytep>(r.data()));
  png_set_write_fn(png, out, WriteData, NoFlush);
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
  for (const auto& [keyword, text] : image.Texts) {
    png_text t{};
    t.compression = PNG_TEXT_COMPRESSION_NONE;
    t.key = const_cast<char*>(keyword.c_str());
    t.text = const_cast<char*>(text.c_str());
    w->Texts.push_back(t);
  }
  if (!w->Texts.empty()) {
    png_set_text(png, info, w->Texts.data(), static_cast<int>(w->Texts.size()));
  }
  if (image.CompressionBufferSize != 0) {
    png_set_compression_buffer_size(png, image.CompressionBufferSize);
  }
  png_set_filter(png, 0, image.Filters);
  png_write_info(png, info);
  png_write_image(png, w->Rows.data());
  png_write_end(png, nullptr);
  return true;
}

// 0x12 becomes 0x1212, the same widening png_set_expand_16 does, so palette colours equal the
// expanded pixels.
std::uint16_t Widened(std::uint8_t v) { return static_cast<std::uint16_t>(v * 257); }

}  // namespace

TLibpngImage EightBitImage(std::uint32_t width, std::uint32_t height, int colorType,
                           const Bytes& samples) {
  TLibpngImage image;
  image.Width = width;
  image.Height = height;
  image.ColorType = colorType;
  // The row length follows from the sample count, so no channel count is needed: 24 samples in 2
  // rows give 12 bytes each. Height 0 divides by 1 and yields no rows.
  const std::size_t rowBytes = samples.size() / (height == 0 ? 1 : height);
  for (std::uint32_t y = 0; y < height; ++y) {
    image.Rows.emplace_back(samples.begin() + static_cast<std::ptrdiff_t>(y * rowBytes),
                            samples.begin() + static_cast<std::ptrdiff_t>((y + 1) * rowBytes));
  }
  return image;
}

bool EncodeWithLibpng(const TLibpngImage& image, Bytes* out) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, OnError, OnWarning);
  if (png == nullptr) return false;
  png_infop info = png_create_info_struct(png);
  TWrite scratch;
  // Bytes are appended to out, so after a failure it may hold the start of a file.
  const bool ok = info != nullptr && RunWrite(image, png, info, out, &scratch);
  png_destroy_write_struct(&png, &info);
  return ok;
}

TLibpngRaw DecodeRaw(const Bytes& file) {
  TLibpngRaw d;
  TRead r;
  d.Ok = Read(file.data(), file.size(), TMode::Raw, &r, &d.Error);
  d.Width = r.Width;
  d.Height = r.Height;
  d.BitDepth = r.BitDepth;
  d.ColorType = r.ColorType;
  d.Interlaced = r.Interlaced;
  d.Palette = r.Palette;
  d.HasTRNS = r.HasTRNS;
  d.TRNSAlpha = r.TRNSAlpha;
  d.TRNSColor = r.TRNSColor;
  if (d.Ok) {
    for (png_bytep row : r.Rows) d.Rows.emplace_back(row, row + r.RowBytes);
  }
  return d;
}

bool DecodeExpanded(const std::uint8_t* data, std::size_t size, TLibpngDecoded* out) {
  TRead r;
  if (!Read(data, size, TMode::Expanded, &r)) return false;
  out->Width = r.Width;
  out->Height = r.Height;
  out->BitDepth = r.BitDepth;
  out->ColorType = r.ColorType;
  out->Interlaced = r.Interlaced;
  const std::size_t pixels = std::size_t{r.Width} * r.Height;
  out->Colors.resize(pixels);
  for (std::size_t i = 0; i < pixels; ++i) {
    const std::uint8_t* p = &r.Pixels[8 * i];
    out->Colors[i] = {Big16(p), Big16(p + 2), Big16(p + 4), Big16(p + 6)};
  }
  out->Indices.clear();
  out->Palette.clear();
  if (r.ColorType != PNG_COLOR_TYPE_PALETTE) return true;
  for (std::size_t i = 0; i < r.Palette.size(); ++i) {
    const png_color& c = r.Palette[i];
    // Entries past the end of tRNS are opaque: with 4 colours and 2 alphas, entries 2 and 3 get
    // 0xFFFF.
    out->Palette.push_back(
        {Widened(c.red), Widened(c.green), Widened(c.blue),
         i < r.TRNSAlpha.size() ? Widened(r.TRNSAlpha[i]) : std::uint16_t{0xFFFF}});
  }
  // Expanding replaced the indices by colours, so they need a second read of the same data. If
  // that one fails the result is false although out already holds the colours.
  TRead indexed;
  if (!Read(data, size, TMode::Indices, &indexed)) return false;
  out->Indices.assign(indexed.Pixels.begin(), indexed.Pixels.end());
  return true;
}

TLibpngLayout DecodeToLayout(const Bytes& file, int channels, int depth) {
  TLibpngLayout out;
  TRead r;
  out.Ok =
      Read(file.data(), file.size(), TMode::Layout, &r, nullptr, TLayoutAsked{channels, depth});
  // A colour file asked for as grey ends here too, since Run raises an error for it.
  if (!out.Ok) return out;
  out.Width = r.Width;
  out.Height = r.Height;
  out.Pixels = std::move(r.Pixels);
  return out;
}

}  // namespace testkit
