// The least that unpacking costs: one read, the chunk walk with CRC checks,
// one inflate call, the row filters undone, one tiled transpose, one write.
// Handles non-interlaced 8-bit indexed, grey and RGB files; grey and RGB
// colours are numbered in the order they first occur, as png2file does.
#include <vector>

#include "floor_common.h"

using namespace floorbench;

namespace {

struct Header {
  std::uint32_t width = 0, height = 0;
  std::uint8_t depth = 0, colourType = 0, interlace = 0;
};

struct Span {
  const std::uint8_t* data;
  std::size_t length;
};

int Paeth(int a, int b, int c) {
  int p = a + b - c;
  int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
  if (pa <= pb && pa <= pc) return a;
  return pb <= pc ? b : c;
}

// Undoes the five filter types in place; the row above the first is zeros.
void Unfilter(std::uint8_t* raw, std::size_t stride, std::size_t height, std::size_t bpp) {
  const std::size_t n = stride - 1;
  std::unique_ptr<std::uint8_t[]> zeros(new std::uint8_t[n + 1]());
  for (std::size_t y = 0; y < height; ++y) {
    std::uint8_t* row = raw + y * stride;
    std::uint8_t* c = row + 1;
    const std::uint8_t* up = y > 0 ? c - stride : zeros.get();
    switch (row[0]) {
      case 0:
        break;
      case 1:
        for (std::size_t i = bpp; i < n; ++i) c[i] = static_cast<std::uint8_t>(c[i] + c[i - bpp]);
        break;
      case 2:
        for (std::size_t i = 0; i < n; ++i) c[i] = static_cast<std::uint8_t>(c[i] + up[i]);
        break;
      case 3:
        for (std::size_t i = 0; i < bpp && i < n; ++i)
          c[i] = static_cast<std::uint8_t>(c[i] + up[i] / 2);
        for (std::size_t i = bpp; i < n; ++i)
          c[i] = static_cast<std::uint8_t>(c[i] + (c[i - bpp] + up[i]) / 2);
        break;
      case 4:
        for (std::size_t i = 0; i < bpp && i < n; ++i)
          c[i] = static_cast<std::uint8_t>(c[i] + up[i]);
        for (std::size_t i = bpp; i < n; ++i)
          c[i] = static_cast<std::uint8_t>(c[i] + Paeth(c[i - bpp], up[i], up[i - bpp]));
        break;
      default:
        Die("filter", "unknown filter type");
    }
  }
}

// Replaces each row's colours by their first-occurrence numbers (low 8 bits),
// one byte per pixel at the row's start. In place: byte x is written only
// after pixel x, which starts at x * bpp, has been read.
void NumberColours(std::uint8_t* raw, std::size_t stride, std::size_t width, std::size_t height,
                   std::size_t bpp) {
  const std::size_t keys = std::size_t{1} << (8 * bpp);
  std::unique_ptr<std::uint32_t, decltype(&std::free)> seen(
      static_cast<std::uint32_t*>(std::calloc(keys, sizeof(std::uint32_t))), &std::free);
  if (!seen) Die("colours", "out of memory");
  std::uint32_t next = 0;
  for (std::size_t y = 0; y < height; ++y) {
    std::uint8_t* px = raw + y * stride + 1;
    for (std::size_t x = 0; x < width; ++x) {
      const std::uint8_t* c = px + x * bpp;
      std::uint32_t key =
          bpp == 3 ? (std::uint32_t{c[0]} << 16) | (std::uint32_t{c[1]} << 8) | c[2] : c[0];
      std::uint32_t& slot = seen.get()[key];
      if (slot == 0) slot = ++next;
      px[x] = static_cast<std::uint8_t>(slot - 1);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) Die("usage", "floor_png2file INPUT.png OUTPUT");

  WholeFile f = ReadWhole(argv[1]);
  const std::uint8_t* base = f.data.get();
  if (f.size < 8 || std::memcmp(base, kSignature, 8) != 0) Die(argv[1], "not a PNG");

  Header h;
  std::vector<Span> idat;
  bool ended = false;
  for (std::size_t pos = 8; !ended;) {
    if (f.size - pos < 12) Die(argv[1], "truncated chunk");
    const std::size_t length = GetU32(base + pos);
    const std::uint8_t* type = base + pos + 4;
    if (f.size - pos - 12 < length) Die(argv[1], "truncated chunk");
    if (GetU32(type + 4 + length) != ChunkCrc(type, length)) Die(argv[1], "CRC mismatch");
    const std::uint8_t* data = type + 4;
    if (std::memcmp(type, "IHDR", 4) == 0 && length == 13) {
      h.width = GetU32(data);
      h.height = GetU32(data + 4);
      h.depth = data[8];
      h.colourType = data[9];
      h.interlace = data[12];
    } else if (std::memcmp(type, "IDAT", 4) == 0) {
      idat.push_back({data, length});
    } else if (std::memcmp(type, "IEND", 4) == 0) {
      ended = true;
    }
    pos += 12 + length;
  }
  if (h.width == 0 || h.height == 0) Die(argv[1], "empty image");
  if (h.depth != 8 || h.interlace != 0 ||
      (h.colourType != 0 && h.colourType != 2 && h.colourType != 3))
    Die(argv[1], "only non-interlaced 8-bit grey, RGB and indexed files");

  const std::size_t bpp = h.colourType == 2 ? 3 : 1;
  const std::size_t stride = std::size_t{h.width} * bpp + 1;
  const std::size_t rawSize = stride * h.height;
  if (rawSize > 0xFFFFFFFFu) Die(argv[1], "image too large");

  // One inflate call needs the compressed data in one piece.
  Bytes joined;
  Span z = idat.empty() ? Span{base, 0} : idat[0];
  if (idat.size() > 1) {
    std::size_t total = 0;
    for (const Span& s : idat) total += s.length;
    joined = NewBytes(total);
    std::size_t at = 0;
    for (const Span& s : idat) {
      std::memcpy(joined.get() + at, s.data, s.length);
      at += s.length;
    }
    z = {joined.get(), total};
  }

  Bytes raw = NewBytes(rawSize);
  z_stream zs{};
  if (inflateInit(&zs) != Z_OK) Die("inflate", "init");
  zs.next_in = const_cast<std::uint8_t*>(z.data);
  zs.avail_in = static_cast<uInt>(z.length);
  zs.next_out = raw.get();
  zs.avail_out = static_cast<uInt>(rawSize);
  if (inflate(&zs, Z_FINISH) != Z_STREAM_END || zs.total_out != rawSize)
    Die("inflate", zs.msg ? zs.msg : "image data too short");
  inflateEnd(&zs);
  joined.reset();
  f.data.reset();

  Unfilter(raw.get(), stride, h.height, bpp);
  if (h.colourType != 3) NumberColours(raw.get(), stride, h.width, h.height, bpp);

  const std::size_t outSize = std::size_t{h.width} * h.height;
  Bytes out = NewBytes(outSize);
  RowsToColumns(raw.get() + 1, stride, h.width, h.height, out.get());
  raw.reset();
  WriteWhole(argv[2], out.get(), outSize);
  return 0;
}
