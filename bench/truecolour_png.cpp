// Makes the truecolour input of the benchmark: a W x H 8-bit RGB PNG in which
// every pixel has its own colour (W * H <= 2^24), rows cycling through the
// five filter types and the data split over 8 KiB IDAT chunks, as common
// encoders write them.
#include <string>

#include "floor_common.h"

using namespace floorbench;

namespace {

// A bijection of the 24-bit numbers that scatters neighbouring pixels over
// the colour cube: odd multipliers and xor-shifts are each invertible.
std::uint32_t Scatter(std::uint32_t x) {
  // Masking after each multiply keeps the arithmetic modulo 2^24, where an odd factor has an
  // inverse. The products stay below 2^56, so 64 bits hold them. Zero maps to zero, so the first
  // pixel is black.
  constexpr std::uint64_t kMask = 0xFFFFFF;
  std::uint64_t v = x & kMask;
  v = (v * 0x9E3779B1u) & kMask;
  v ^= v >> 12;
  v = (v * 0x85EBCA77u) & kMask;
  v ^= v >> 11;
  v = (v * 0xC2B2AE3Du) & kMask;
  v ^= v >> 13;
  return static_cast<std::uint32_t>(v);
}

// Picks the neighbour closest to a + b - c, with ties going to a, then b. For a = 10, b = 20, c =
// 12 the estimate is 18 and b wins. A decoder must break ties alike to recover the row.
int Paeth(int a, int b, int c) {
  int p = a + b - c;
  int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
  if (pa <= pb && pa <= pc) return a;
  return pb <= pc ? b : c;
}

void AppendChunk(std::string& png, const char* type, const std::uint8_t* data, std::size_t length) {
  std::uint8_t head[8];
  PutU32(head, static_cast<std::uint32_t>(length));
  std::memcpy(head + 4, type, 4);
  png.append(reinterpret_cast<const char*>(head), 8);
  png.append(reinterpret_cast<const char*>(data), length);
  std::uint8_t crc[4];
  // The CRC covers type and data but not the length field, so it starts length + 4 bytes before
  // the end. Both must already be appended, since ChunkCrc reads them as one run.
  PutU32(crc, ChunkCrc(reinterpret_cast<const std::uint8_t*>(png.data() + png.size() - length - 4),
                       length));
  png.append(reinterpret_cast<const char*>(crc), 4);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) Die("usage", "truecolour_png WIDTH HEIGHT OUTPUT.png");
  const std::size_t width = std::strtoul(argv[1], nullptr, 10);
  const std::size_t height = std::strtoul(argv[2], nullptr, 10);
  // Scatter has only 2^24 distinct results, so more pixels would repeat colours. Text that is not
  // a number parses as 0 and is refused here too.
  if (width == 0 || height == 0 || width * height > (std::size_t{1} << 24))
    Die("size", "need 1 <= WIDTH * HEIGHT <= 2^24");

  const std::size_t n = width * 3, stride = n + 1;
  Bytes pixels = NewBytes(n * height);
  for (std::size_t i = 0; i < width * height; ++i) {
    std::uint32_t c = Scatter(static_cast<std::uint32_t>(i));
    pixels[3 * i] = static_cast<std::uint8_t>(c >> 16);
    pixels[3 * i + 1] = static_cast<std::uint8_t>(c >> 8);
    pixels[3 * i + 2] = static_cast<std::uint8_t>(c);
  }
  std::unique_ptr<std::uint8_t[]> zeros(new std::uint8_t[n]());
  Bytes raw = NewBytes(stride * height);
  for (std::size_t y = 0; y < height; ++y) {
    const std::uint8_t* c = pixels.get() + y * n;
    // up[i] is read whatever the filter, so the first row needs a real row of zeros above it.
    const std::uint8_t* up = y > 0 ? c - n : zeros.get();
    std::uint8_t* out = raw.get() + y * stride;
    const int filter = static_cast<int>(y % 5);
    out[0] = static_cast<std::uint8_t>(filter);
    for (std::size_t i = 0; i < n; ++i) {
      // Neighbours come from the unfiltered pixels, three bytes back for the same channel; the
      // first pixel has zeros on its left.
      int a = i >= 3 ? c[i - 3] : 0, b = up[i], d = i >= 3 ? up[i - 3] : 0;
      int pred = filter == 1   ? a
                 : filter == 2 ? b
                 : filter == 3 ? (a + b) / 2
                 : filter == 4 ? Paeth(a, b, d)
                               : 0;
      // The difference wraps modulo 256: 5 - 250 is stored as 11, and a decoder's 250 + 11 wraps
      // back to 5.
      out[1 + i] = static_cast<std::uint8_t>(c[i] - pred);
    }
  }

  uLongf zSize = compressBound(stride * height);
  Bytes z = NewBytes(zSize);
  // zSize goes in as the buffer's capacity and comes out as the compressed length, which the IDAT
  // loop relies on.
  if (compress2(z.get(), &zSize, raw.get(), stride * height, Z_DEFAULT_COMPRESSION) != Z_OK)
    Die("deflate", "failed");

  std::string png(reinterpret_cast<const char*>(kSignature), sizeof kSignature);
  std::uint8_t ihdr[13];
  PutU32(ihdr, static_cast<std::uint32_t>(width));
  PutU32(ihdr + 4, static_cast<std::uint32_t>(height));
  ihdr[8] = 8;
  ihdr[9] = 2;
  ihdr[10] = ihdr[11] = ihdr[12] = 0;
  AppendChunk(png, "IHDR", ihdr, 13);
  constexpr std::size_t kIdatPiece = 8192;
  // The pieces cut one zlib stream at arbitrary bytes, so a decoder must join them in order. A
  // stream of 20000 bytes gives 8192, 8192 and 3616.
  for (std::size_t at = 0; at < zSize; at += kIdatPiece)
    AppendChunk(png, "IDAT", z.get() + at, std::min<std::size_t>(kIdatPiece, zSize - at));
  AppendChunk(png, "IEND", nullptr, 0);
  WriteWhole(argv[3], reinterpret_cast<const std::uint8_t*>(png.data()), png.size());
  return 0;
}
