// PNG bytes in memory to RGBA8 in one call, three ways, for the benchmark:
// the library's DecodeRGBA8, libspng's decode to SPNG_FMT_RGBA8 and libpng's
// simplified API. Each reads the whole file first and prints the size and an
// FNV-1a hash of the pixels, so that the runs can be compared.
//
//   rgba8_decode make SIDE OUT.png          a photo-like SIDE x SIDE RGB PNG (libpng)
//   rgba8_decode zoimage|spng|libpng IN.png
#include <png.h>
#include <spng.h>

#include <algorithm>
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

void Report(const std::uint8_t* pixels, std::size_t size) {
  // Each byte is xored in before the multiply, which wraps modulo 2^64, so the order of the bytes
  // counts as well as their values. For no pixels the line is "0 cbf29ce484222325".
  std::uint64_t h = 0xCBF29CE484222325u;
  for (std::size_t i = 0; i < size; ++i) h = (h ^ pixels[i]) * 0x100000001B3u;
  std::printf("%zu %016llx\n", size, static_cast<unsigned long long>(h));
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

void DecodeZoimage(const Bytes& file) {
  try {
    const zoimage::TDecodedImage image = zoimage::DecodeRGBA8(file.data(), file.size());
    Report(image.Pixels.data(), image.Pixels.size());
  } catch (const std::exception& e) {
    Die(std::string("zoimage: ") + e.what());
  }
}

// Each step runs only while err is 0, so the one check before Report names the first failure and
// keeps unfilled pixels from being hashed.
void DecodeSpng(const Bytes& file) {
  spng_ctx* ctx = spng_ctx_new(0);
  if (ctx == nullptr) Die("spng: no context");
  int err = spng_set_png_buffer(ctx, file.data(), file.size());
  std::size_t size = 0;
  if (err == 0) err = spng_decoded_image_size(ctx, SPNG_FMT_RGBA8, &size);
  std::uint8_t* pixels = err == 0 ? static_cast<std::uint8_t*>(std::malloc(size)) : nullptr;
  if (err == 0 && pixels == nullptr) Die("spng: out of memory");
  // SPNG_DECODE_TRNS turns a tRNS chunk into alpha, as libpng's simplified API does; without it
  // the hashes would differ for such files.
  if (err == 0) err = spng_decode_image(ctx, pixels, size, SPNG_FMT_RGBA8, SPNG_DECODE_TRNS);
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
  if (argc != 3) Die("usage: rgba8_decode make SIDE OUT.png | zoimage|spng|libpng IN.png");
  // The file is read before the decoder is chosen, so every decoder starts from the same bytes in
  // memory.
  const Bytes file = ReadWhole(argv[2]);
  const std::string how = argv[1];
  if (how == "zoimage") {
    DecodeZoimage(file);
  } else if (how == "spng") {
    DecodeSpng(file);
  } else if (how == "libpng") {
    DecodeLibpng(file);
  } else {
    Die("unknown decoder " + how);
  }
  return 0;
}
