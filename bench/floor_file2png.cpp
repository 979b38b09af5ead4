// The least that packing a file into a grey-palette PNG costs: one read, the
// filter-0 scanlines laid out by one tiled transpose, one deflate call per
// scanline with the packer's exact parameters, one write. Same bytes as
// file2png.
#include "floor_common.h"

using namespace floorbench;

namespace {

constexpr std::uint64_t kMaxBytes = 268435455;  // the memory image's pixel limit
constexpr std::size_t kIhdrChunk = 4 + 4 + 13 + 4;
constexpr std::size_t kPlteChunk = 4 + 4 + 768 + 4;
constexpr std::size_t kIendChunk = 4 + 4 + 4;
constexpr std::size_t kHead = sizeof kSignature + kIhdrChunk + kPlteChunk + 8;  // up to IDAT data

std::uint8_t* PutChunkHead(std::uint8_t* p, const char* type, std::uint32_t length) {
  PutU32(p, length);
  std::memcpy(p + 4, type, 4);
  return p + 8;
}

std::uint8_t* PutChunkCrc(std::uint8_t* chunk, std::uint32_t length) {
  PutU32(chunk + 8 + length, ChunkCrc(chunk + 4, length));
  return chunk + 12 + length;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--zlib-version") == 0) {
    std::puts(zlibVersion());
    return 0;
  }
  if (argc != 3) Die("usage", "floor_file2png INPUT OUTPUT.png");

  WholeFile in = ReadWhole(argv[1]);
  if (in.size > kMaxBytes) Die(argv[1], "too large to pack");
  const Size size = SizeFor(in.size);
  const std::size_t stride = std::size_t{size.width} + 1;
  const std::size_t rawSize = stride * size.height;

  Bytes raw = NewBytes(rawSize);
  for (std::size_t y = 0; y < size.height; ++y) raw[y * stride] = 0;  // filter type 0
  ColumnsToRows(in.data.get(), size.width, size.height, raw.get() + 1, stride);
  in.data.reset();

  z_stream zs{};
  if (deflateInit2(&zs, 9, Z_DEFLATED, 15, 8, Z_DEFAULT_STRATEGY) != Z_OK) Die("deflate", "init");
  const std::size_t bound = deflateBound(&zs, rawSize);
  Bytes png = NewBytes(kHead + bound + 4 + kIendChunk);

  std::uint8_t* p = png.get();
  std::memcpy(p, kSignature, sizeof kSignature);
  p += sizeof kSignature;

  std::uint8_t* chunk = p;
  p = PutChunkHead(p, "IHDR", 13);
  PutU32(p, size.width);
  PutU32(p + 4, size.height);
  p[8] = 8;  // bit depth
  p[9] = 3;  // indexed colour
  p[10] = p[11] = p[12] = 0;
  p = PutChunkCrc(chunk, 13);

  chunk = p;
  p = PutChunkHead(p, "PLTE", 768);
  for (int i = 0; i < 256; ++i, p += 3) p[0] = p[1] = p[2] = static_cast<std::uint8_t>(i);
  p = PutChunkCrc(chunk, 768);

  chunk = p;
  zs.next_out = chunk + 8;
  zs.avail_out = static_cast<uInt>(bound);
  // One deflate call per scanline, as the packer's bytes are defined: where
  // zlib's calls end can change its output near a window slide.
  for (std::size_t y = 0; y < size.height; ++y) {
    zs.next_in = raw.get() + y * stride;
    zs.avail_in = static_cast<uInt>(stride);
    if (deflate(&zs, Z_NO_FLUSH) != Z_OK) Die("deflate", zs.msg ? zs.msg : "failed");
  }
  if (deflate(&zs, Z_FINISH) != Z_STREAM_END) Die("deflate", zs.msg ? zs.msg : "incomplete");
  const auto idatLength = static_cast<std::uint32_t>(zs.total_out);
  deflateEnd(&zs);
  raw.reset();
  PutChunkHead(chunk, "IDAT", idatLength);
  p = PutChunkCrc(chunk, idatLength);

  chunk = p;
  PutChunkHead(p, "IEND", 0);
  p = PutChunkCrc(chunk, 0);

  WriteWhole(argv[2], png.get(), static_cast<std::size_t>(p - png.get()));
  return 0;
}
