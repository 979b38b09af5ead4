/*
 * Decodes a PNG held in memory with libpng into 16-bit RGBA and, for an indexed file, a second
 * time into raw palette indices. Both passes read through a bounds-checked callback and share one
 * scratch buffer, so the first result is copied out before the second pass starts. A libpng error
 * jumps back into the decode, which frees libpng's structs and returns false.
 */
#include "fuzz/LibpngDecode.h"

#include <png.h>

#include <csetjmp>
#include <cstring>

namespace zofuzz {
namespace {

struct TSource {
  const std::uint8_t* Data;
  std::size_t Size;
  std::size_t Position;
};

void ReadData(png_structp png, png_bytep out, png_size_t count) {
  auto* source = static_cast<TSource*>(png_get_io_ptr(png));
  // Position never passes Size, so the subtraction cannot wrap: with 8 of 10 bytes read, a request
  // for 4 ends in an error, not a read past the end.
  if (count > source->Size - source->Position) png_error(png, "end of data");
  std::memcpy(out, source->Data + source->Position, count);
  source->Position += count;
}

[[noreturn]] void OnError(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void OnWarning(png_structp, png_const_charp) {}

// Rows and their pointers live with the caller: nothing that longjmp skips
// owns memory.
struct TScratch {
  std::vector<std::uint8_t> Bytes;
  std::vector<png_bytep> Rows;
};

// One decode: expanded to 16-bit RGBA, or the raw indices of an indexed file.
bool Decode(const std::uint8_t* data, std::size_t size, bool indices, TScratch& scratch,
            TLibpngImage& image) {
  TSource source{data, size, 0};
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, OnError, OnWarning);
  if (png == nullptr) return false;
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    return false;
  }
  // A libpng error raised below lands here. png and info are set before this point and not changed
  // until they are destroyed, so both still hold their values after the jump.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    return false;
  }
  png_set_read_fn(png, &source, ReadData);
  png_read_info(png, info);
  image.Width = png_get_image_width(png, info);
  image.Height = png_get_image_height(png, info);
  image.BitDepth = png_get_bit_depth(png, info);
  image.ColorType = png_get_color_type(png, info);
  if (indices) {
    if (image.ColorType != PNG_COLOR_TYPE_PALETTE) png_error(png, "not indexed");
    // One index per byte even at bit depths 1, 2 and 4, so a row takes Width bytes.
    png_set_packing(png);
  } else {
    png_set_expand(png);
    png_set_gray_to_rgb(png);
    png_set_expand_16(png);
    png_set_add_alpha(png, 0xFFFF, PNG_FILLER_AFTER);
  }
  png_set_interlace_handling(png);
  png_read_update_info(png, info);
  // Asked after the update, so it counts the transformed row: 8 bytes per pixel for RGBA.
  const std::size_t rowBytes = png_get_rowbytes(png, info);
  scratch.Bytes.assign(rowBytes * image.Height, 0);
  scratch.Rows.resize(image.Height);
  for (std::uint32_t y = 0; y < image.Height; ++y) scratch.Rows[y] = &scratch.Bytes[y * rowBytes];
  png_read_image(png, scratch.Rows.data());
  png_read_end(png, nullptr);
  png_destroy_read_struct(&png, &info, nullptr);
  return true;
}

}  // namespace

bool DecodeWithLibpng(const std::uint8_t* data, std::size_t size, TLibpngImage& image) {
  TScratch scratch;
  if (!Decode(data, size, false, scratch, image)) return false;
  const std::size_t pixels = std::size_t{image.Width} * image.Height;
  image.Rgba.resize(pixels * 4);
  for (std::size_t i = 0; i < pixels * 4; ++i) {
    // libpng gives 16-bit samples high byte first: 0x12, 0x34 becomes 0x1234.
    image.Rgba[i] =
        static_cast<std::uint16_t>(scratch.Bytes[2 * i] << 8 | scratch.Bytes[2 * i + 1]);
  }
  if (image.ColorType == PNG_COLOR_TYPE_PALETTE) {
    TLibpngImage indexed;
    if (!Decode(data, size, true, scratch, indexed)) return false;
    image.Indices = scratch.Bytes;
  }
  return true;
}

}  // namespace zofuzz
