// PNG files built and taken apart byte by byte, independently of our
// container code: big-endian fields, chunks with zlib's CRC, a chunk walk.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace testkit {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::uint8_t Signature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
inline constexpr std::size_t SignatureSize = sizeof Signature;
// Length and type before a chunk's data, CRC after it.
inline constexpr std::size_t ChunkFrame = 12;

std::uint32_t Big32(const std::uint8_t* p);
std::uint16_t Big16(const std::uint8_t* p);
void SetBig32(std::uint8_t* p, std::uint32_t v);
// Appends v, most significant byte first.
void PutBig32(Bytes& out, std::uint32_t v);

inline Bytes ToBytes(std::string_view text) { return Bytes(text.begin(), text.end()); }
inline std::string Text(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }
// A file's bytes; none where it cannot be read.
Bytes ReadFileBytes(const std::filesystem::path& path);

// zlib's CRC-32 of a chunk's type and data.
std::uint32_t ChunkCRC(std::string_view type, const std::uint8_t* data, std::size_t size);

// A PNG file assembled chunk by chunk, starting with the signature.
class TPngBuilder {
 public:
  TPngBuilder();
  // Length, the first four bytes of type, data, CRC.
  TPngBuilder& Chunk(const std::string& type, const Bytes& data);
  TPngBuilder& Header(std::uint32_t width, std::uint32_t height, std::uint8_t depth,
                      std::uint8_t colorType, std::uint8_t interlace = 0,
                      const std::string& type = "IHDR");
  // Raw scanlines (filter bytes included), deflated at level 9 into one IDAT.
  TPngBuilder& Scanlines(const Bytes& raw);
  TPngBuilder& Palette(const Bytes& rgb) { return Chunk("PLTE", rgb); }
  TPngBuilder& End() { return Chunk("IEND", {}); }
  TPngBuilder& Raw(const Bytes& bytes);
  // Drops the signature, for files that are only chunks.
  TPngBuilder& NoSignature();

  operator Bytes() const { return FBytes; }
  const Bytes& Data() const { return FBytes; }
  std::string Text() const { return testkit::Text(FBytes); }

 private:
  Bytes FBytes;
};

// One whole chunk of a file, as found where it lies.
struct TRawChunk {
  std::size_t Start = 0;  // offset of its length field
  std::string Type;
  Bytes Data;
  bool CRCGood = false;
};

// The whole chunks after the signature, in file order, up to the first that
// does not fit in the file.
std::vector<TRawChunk> Chunks(const std::uint8_t* file, std::size_t size);
inline std::vector<TRawChunk> Chunks(const Bytes& file) { return Chunks(file.data(), file.size()); }

// "IHDR PLTE IDAT IEND"
std::string ChunkTypes(const std::vector<TRawChunk>& chunks);
// The IDAT data, concatenated.
Bytes IDATData(const std::vector<TRawChunk>& chunks);

// Our writer's PNG of bytes that do not compress: one IDAT of stored blocks,
// walked so that its bytes can be edited where a row's byte lies.
struct TStoredPng {
  Bytes File;
  std::size_t Idat = 0;  // the IDAT chunk's data
  std::uint32_t IdatLength = 0;
  struct TBlock {
    std::size_t Head;  // the block head byte
    std::uint32_t Length;
  };
  std::vector<TBlock> Blocks;

  explicit TStoredPng(Bytes file);
  // Where byte at of the rows (filter bytes included) lies in the file.
  std::size_t At(std::uint64_t at) const;
  // The Adler-32 (unless told not to) and the IDAT's CRC made right again
  // after an edit.
  void Seal(bool adler = true);
  // The same file with its IDAT data cut into chunks of count bytes.
  Bytes Rechunked(std::size_t count) const;
};

}  // namespace testkit
