// PNG bytes in memory to 8-bit pixels in one call, for the benchmark: the
// library's DecodeRGBA8, Decode to RGBA8 and to RGB8 and DecodeRows to RGBA8,
// libspng's decode to SPNG_FMT_RGBA8 and SPNG_FMT_RGB8, and libpng's
// simplified API. Each reads the whole file first and prints the size and an
// FNV-1a hash of the pixels, so that the runs can be compared.
//
//   rgba8_decode make SIDE OUT.png          a photo-like SIDE x SIDE RGB PNG (libpng)
//   rgba8_decode make-rgba SIDE OUT.png     a SIDE x SIDE RGBA PNG written a row at a time
//   rgba8_decode zoimage|rgba8|rgb8|rows|spng|spng-rgb8|libpng IN.png
#include <png.h>
#include <spng.h>

#include <algorithm>
#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "png/ZoPNG.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Ends the process with status 1, so callers go on without a failure path and leave open files and
// buffers to the system.
[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "rgba8_decode: %s\n", what.c_str());
  std::exit(1);
}

// Takes the size from the offset at the file's end, so the path must name a seekable file. An
// empty file passes and is left to the decoder.
Bytes ReadWhole(const char* path) {
  std::FILE* f = std::fopen(path, "rb");
  if (f == nullptr) Die(std::string("cannot open ") + path);
  std::fseek(f, 0, SEEK_END);
  const long size = std::ftell(f);
  std::fseek(f, 0, SEEK_SET);
  Bytes bytes(static_cast<std::size_t>(size));
  if (std::fread(bytes.data(), 1, bytes.size(), f) != bytes.size()) Die("short read");
  std::fclose(f);
  return bytes;
}

// FNV-1a over 8-byte words (the tail a byte at a time), on four lanes
// folded at the end, so that the hash costs little beside the decode it
// checks; the same bytes give the same hash however they are cut into rows
// of a multiple of 32 bytes.
struct THash {
  std::uint64_t Lanes[4] = {0xCBF29CE484222325u, 0x84222325CBF29CE4u, 0x1u, 0x2u};
  std::uint64_t Value() const { return Lanes[0] ^ Lanes[1] * 3 ^ Lanes[2] * 5 ^ Lanes[3] * 7; }
};
void Hash(THash& h, const std::uint8_t* bytes, std::size_t size) {
  constexpr std::uint64_t Prime = 0x100000001B3u;
  std::size_t i = 0;
  for (; i + 32 <= size; i += 32) {
    for (int lane = 0; lane < 4; ++lane) {
      std::uint64_t w;
      std::memcpy(&w, bytes + i + 8 * lane, 8);
      h.Lanes[lane] = (h.Lanes[lane] ^ w) * Prime;
    }
  }
  for (; i < size; ++i) h.Lanes[0] = (h.Lanes[0] ^ bytes[i]) * Prime;
}

void Report(std::size_t size, const THash& hash) {
  std::printf("%zu %016llx\n", size, static_cast<unsigned long long>(hash.Value()));
}
void Report(const std::uint8_t* pixels, std::size_t size) {
  THash hash;
  Hash(hash, pixels, size);
  Report(size, hash);
}

// Smooth gradients and a few soft shapes, with sensor-like noise of 16
// levels on every channel: about what a photograph costs a PNG decoder.
void MakePhoto(std::uint32_t side, const char* path) {
  Bytes rgb(std::size_t{side} * side * 3);
  // The fixed seed makes equal sides give equal pixels on every run. It must not be zero, because
  // the xor-shift steps below would then yield zero for ever.
  std::uint32_t state = 0x2545F491u;
  for (std::uint32_t y = 0; y < side; ++y) {
    for (std::uint32_t x = 0; x < side; ++x) {
      const std::int64_t dx = std::int64_t{x} - side / 3, dy = std::int64_t{y} - side / 2;
      // The blob is 120 at its centre and falls with the squared distance to 0 at side * side / 8.
      // For side 800 that limit is 80000, so 200 pixels away it is 120 - 40000 * 120 / 80000 = 60.
      const std::int64_t blob =
          120 -
          std::min<std::int64_t>(120, (dx * dx + dy * dy) * 120 / (std::int64_t{side} * side / 8));
      const std::int64_t base[3] = {std::int64_t{x} * 160 / side + blob / 2,
                                    std::int64_t{y} * 140 / side + blob / 3 + 40,
                                    std::int64_t{x + y} * 100 / (2 * side) + 60 + blob / 4};
      for (int c = 0; c < 3; ++c) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        // The top four bits give 0 to 15, hence noise of -8 to 7. The clamp matters in dark
        // corners: at (0, 0) red has base 0, and -8 would otherwise wrap to 248.
        const std::int64_t v = base[c] + static_cast<std::int64_t>(state >> 28) - 8;
        rgb[(std::size_t{y} * side + x) * 3 + c] =
            static_cast<std::uint8_t>(std::clamp<std::int64_t>(v, 0, 255));
      }
    }
  }
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = side;
  image.height = side;
  image.format = PNG_FORMAT_RGB;
  // A row stride of 0 tells libpng that the rows are packed without padding, as rgb is laid out.
  if (png_image_write_to_file(&image, path, 0, rgb.data(), 0, nullptr) == 0) {
    Die(std::string("libpng: ") + image.message);
  }
}

// An RGBA picture, a row at a time, so that one larger than memory can be
// made: opaque gradients with translucent bands and a little noise.
void MakeRGBA(std::uint32_t side, const char* path) {
  std::FILE* f = std::fopen(path, "wb");
  if (f == nullptr) Die(std::string("cannot create ") + path);
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png))) Die("libpng failed");
  png_init_io(png, f);
  png_set_IHDR(png, info, side, side, 8, PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_set_compression_level(png, 1);
  png_write_info(png, info);
  Bytes row(std::size_t{side} * 4);
  std::uint32_t state = 0x2545F491u;
  for (std::uint32_t y = 0; y < side; ++y) {
    for (std::uint32_t x = 0; x < side; ++x) {
      state ^= state << 13;
      state ^= state >> 17;
      state ^= state << 5;
      std::uint8_t* p = &row[std::size_t{x} * 4];
      // Noise of one level on one pixel in eight.
      const std::uint32_t noise = (state & 7) == 0 ? state >> 3 & 1 : 0;
      p[0] = static_cast<std::uint8_t>(x * 255 / side + noise);
      p[1] = static_cast<std::uint8_t>(y * 255 / side + noise);
      p[2] = static_cast<std::uint8_t>((x + y) * 127 / side + noise);
      p[3] = (y / 64) % 5 == 0 ? static_cast<std::uint8_t>(x * 255 / side) : 255;
    }
    png_write_row(png, row.data());
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  if (std::fclose(f) != 0) Die("write failed");
}

void DecodeZoimage(const Bytes& file, const std::string& how) {
  using zoimage::TPixelFormat;
  try {
    if (how == "rows") {
      const std::size_t row =
          std::size_t(zoimage::ReadImageInfo(file.data(), file.size()).Width) * 4;
      THash hash;
      std::size_t size = 0;
      zoimage::DecodeRows(file.data(), file.size(), TPixelFormat::RGBA8,
                          [&](std::int32_t, const void* pixels) {
                            Hash(hash, static_cast<const std::uint8_t*>(pixels), row);
                            size += row;
                          });
      Report(size, hash);
      return;
    }
    const zoimage::TDecodedImage image =
        how == "zoimage"
            ? zoimage::DecodeRGBA8(file.data(), file.size())
            : zoimage::Decode(file.data(), file.size(),
                              how == "rgb8" ? TPixelFormat::RGB8 : TPixelFormat::RGBA8);
    Report(image.Pixels.data(), image.Pixels.size());
  } catch (const std::exception& e) {
    Die(std::string("zoimage: ") + e.what());
  }
}

void DecodeSpng(const Bytes& file, int format) {
  spng_ctx* ctx = spng_ctx_new(0);
  if (ctx == nullptr) Die("spng: no context");
  int err = spng_set_png_buffer(ctx, file.data(), file.size());
  std::size_t size = 0;
  if (err == 0) err = spng_decoded_image_size(ctx, format, &size);
  std::uint8_t* pixels = err == 0 ? static_cast<std::uint8_t*>(std::malloc(size)) : nullptr;
  if (err == 0 && pixels == nullptr) Die("spng: out of memory");
  if (err == 0) err = spng_decode_image(ctx, pixels, size, format, SPNG_DECODE_TRNS);
  if (err != 0) Die(std::string("spng: ") + spng_strerror(err));
  Report(pixels, size);
  std::free(pixels);
  spng_ctx_free(ctx);
}

void DecodeLibpng(const Bytes& file) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (png_image_begin_read_from_memory(&image, file.data(), file.size()) == 0) {
    Die(std::string("libpng: ") + image.message);
  }
  // Set after the header is read, which fills in the file's own format, and before PNG_IMAGE_SIZE,
  // which depends on it: 100 x 50 pixels need 20000 bytes as RGBA.
  image.format = PNG_FORMAT_RGBA;
  const std::size_t size = PNG_IMAGE_SIZE(image);
  auto* pixels = static_cast<std::uint8_t*>(std::malloc(size));
  if (pixels == nullptr) Die("libpng: out of memory");
  if (png_image_finish_read(&image, nullptr, pixels, 0, nullptr) == 0) {
    Die(std::string("libpng: ") + image.message);
  }
  Report(pixels, size);
  std::free(pixels);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "make") == 0) {
    MakePhoto(static_cast<std::uint32_t>(std::strtoul(argv[2], nullptr, 10)), argv[3]);
    return 0;
  }
  if (argc == 4 && std::strcmp(argv[1], "make-rgba") == 0) {
    MakeRGBA(static_cast<std::uint32_t>(std::strtoul(argv[2], nullptr, 10)), argv[3]);
    return 0;
  }
  if (argc != 3) {
    Die("usage: rgba8_decode make|make-rgba SIDE OUT.png | "
        "zoimage|rgba8|rgb8|rows|spng|spng-rgb8|libpng IN.png");
  }
  const Bytes file = ReadWhole(argv[2]);
  const std::string how = argv[1];
  if (how == "zoimage" || how == "rgba8" || how == "rgb8" || how == "rows") {
    DecodeZoimage(file, how);
  } else if (how == "spng") {
    DecodeSpng(file, SPNG_FMT_RGBA8);
  } else if (how == "spng-rgb8") {
    DecodeSpng(file, SPNG_FMT_RGB8);
  } else if (how == "libpng") {
    DecodeLibpng(file);
  } else {
    Die("unknown decoder " + how);
  }
  return 0;
}
