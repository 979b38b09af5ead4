/*
 * Assembles PNG files in memory, takes them apart again and edits their image data in place. The
 * builder appends to one buffer and returns itself, so calls chain in file order, and nearly
 * everything it adds goes through one routine that frames data with length and CRC. The chunk walk
 * reads that framing back. The stored-block view uses the walk to find the IDAT data, then maps
 * row bytes to file offsets; after an edit through those offsets, the checksums have to be sealed
 * again.
 */
#include "kit/PngFiles.h"

#include <zlib.h>

#include <algorithm>
#include <fstream>
#include <iterator>

#include "kit/Zlib.h"

namespace testkit {

Bytes ReadFileBytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Each byte is widened before its shift, as p[0] << 24 on a promoted int could reach the sign bit.
// Bytes 00 00 01 02 give 258.
std::uint32_t Big32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

std::uint16_t Big16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }

void SetBig32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}

void PutBig32(Bytes& out, std::uint32_t v) {
  out.resize(out.size() + 4);
  SetBig32(out.data() + out.size() - 4, v);
}

std::uint32_t ChunkCRC(std::string_view type, const std::uint8_t* data, std::size_t size) {
  uLong crc = crc32(0, reinterpret_cast<const Bytef*>(type.data()), 4);
  // crc32 given no buffer answers the initial value, so skip empty data.
  if (size > 0) crc = crc32(crc, data, static_cast<uInt>(size));
  return static_cast<std::uint32_t>(crc);
}

TPngBuilder::TPngBuilder() : FBytes(std::begin(Signature), std::end(Signature)) {}

// type needs at least four characters, since four are copied unchecked. The CRC covers type and
// data but not the length.
TPngBuilder& TPngBuilder::Chunk(const std::string& type, const Bytes& data) {
  PutBig32(FBytes, static_cast<std::uint32_t>(data.size()));
  FBytes.insert(FBytes.end(), type.begin(), type.begin() + 4);
  FBytes.insert(FBytes.end(), data.begin(), data.end());
  PutBig32(FBytes, ChunkCRC(std::string_view(type).substr(0, 4), data.data(), data.size()));
  return *this;
}

TPngBuilder& TPngBuilder::Header(std::uint32_t width, std::uint32_t height, std::uint8_t depth,
                                 std::uint8_t colorType, std::uint8_t interlace,
                                 const std::string& type) {
  Bytes d;
  PutBig32(d, width);
  PutBig32(d, height);
  // The two zeros are the compression and filter methods, completing the 13 data bytes of an IHDR.
  d.insert(d.end(), {depth, colorType, 0, 0, interlace});
  return Chunk(type, d);
}

TPngBuilder& TPngBuilder::Scanlines(const Bytes& raw) { return Chunk("IDAT", Deflate(raw)); }

TPngBuilder& TPngBuilder::Raw(const Bytes& bytes) {
  FBytes.insert(FBytes.end(), bytes.begin(), bytes.end());
  return *this;
}

// Erases the first eight bytes whatever they hold, so call it only once.
TPngBuilder& TPngBuilder::NoSignature() {
  FBytes.erase(FBytes.begin(), FBytes.begin() + SignatureSize);
  return *this;
}

std::vector<TRawChunk> Chunks(const std::uint8_t* file, std::size_t size) {
  std::vector<TRawChunk> chunks;
  std::size_t at = SignatureSize;
  while (at + ChunkFrame <= size) {
    const std::uint32_t length = Big32(file + at);
    // Subtracting cannot wrap here, as the loop condition holds, whereas adding a huge length to
    // at might. With size 57 and at 8, the longest length accepted is 37.
    if (length > size - at - ChunkFrame) break;
    TRawChunk c;
    c.Start = at;
    c.Type.assign(reinterpret_cast<const char*>(file + at + 4), 4);
    c.Data.assign(file + at + 8, file + at + 8 + length);
    // A bad CRC is only recorded; the walk goes on by the length field.
    c.CRCGood = ChunkCRC(c.Type, c.Data.data(), length) == Big32(file + at + 8 + length);
    chunks.push_back(std::move(c));
    at += ChunkFrame + length;
  }
  return chunks;
}

std::string ChunkTypes(const std::vector<TRawChunk>& chunks) {
  std::string types;
  for (const TRawChunk& c : chunks) types += (types.empty() ? "" : " ") + c.Type;
  return types;
}

Bytes IDATData(const std::vector<TRawChunk>& chunks) {
  Bytes data;
  for (const TRawChunk& c : chunks) {
    if (c.Type == "IDAT") data.insert(data.end(), c.Data.begin(), c.Data.end());
  }
  return data;
}

TStoredPng::TStoredPng(Bytes file) : File(std::move(file)) {
  for (const TRawChunk& chunk : Chunks(File)) {
    if (chunk.Type != "IDAT") continue;
    Idat = chunk.Start + 8;
    IdatLength = static_cast<std::uint32_t>(chunk.Data.size());
  }
  if (IdatLength < 2) return;
  // Skips the two-byte zlib header. A stored block has a five-byte head, with its length low byte
  // first in bytes 1 and 2: 34 12 (hex) is 4660.
  for (std::size_t at = Idat + 2; at + 5 <= Idat + IdatLength;) {
    Blocks.push_back({at, std::uint32_t{File[at + 1]} | std::uint32_t{File[at + 2]} << 8});
    const bool last = (File[at] & 1) != 0;
    at += 5 + Blocks.back().Length;
    if (last) break;
  }
}

// With blocks of 10 and 5 bytes, at 12 becomes 2 in the second block. Past the last block the
// result is the file's size, which is no valid index.
std::size_t TStoredPng::At(std::uint64_t at) const {
  for (const TBlock& block : Blocks) {
    if (at < block.Length) return block.Head + 5 + at;
    at -= block.Length;
  }
  return File.size();
}

void TStoredPng::Seal(bool adler) {
  if (adler) {
    uLong sum = adler32(0, nullptr, 0);
    for (const TBlock& block : Blocks) sum = adler32(sum, &File[block.Head + 5], block.Length);
    SetBig32(&File[Idat + IdatLength - 4], static_cast<std::uint32_t>(sum));
  }
  // Must come after the Adler-32, which is itself part of the data this CRC covers.
  SetBig32(&File[Idat + IdatLength], ChunkCRC("IDAT", &File[Idat], IdatLength));
}

// count must not be 0, or the loop never advances. Ten bytes with count 4 become chunks of 4, 4
// and 2.
Bytes TStoredPng::Rechunked(std::size_t count) const {
  Bytes out(File.begin(), File.begin() + static_cast<std::ptrdiff_t>(Idat - 8));
  for (std::size_t at = 0; at < IdatLength; at += count) {
    const std::size_t n = std::min<std::size_t>(count, IdatLength - at);
    PutBig32(out, static_cast<std::uint32_t>(n));
    out.insert(out.end(), {'I', 'D', 'A', 'T'});
    out.insert(out.end(), &File[Idat + at], &File[Idat + at] + n);
    PutBig32(out, ChunkCRC("IDAT", &File[Idat + at], n));
  }
  out.insert(out.end(), File.begin() + static_cast<std::ptrdiff_t>(Idat + IdatLength + 4),
             File.end());
  return out;
}

}  // namespace testkit
