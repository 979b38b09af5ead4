// PNGs from other decoders' test corpora: each reads as libpng reads it, or
// fails where libpng fails, or differs where the reader's own rules say so.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "runtime/Processors.h"
#include "tests/png/reader_support.h"

namespace reader_test {
namespace {

namespace fs = std::filesystem;

Bytes Load(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::uint32_t Big32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

// The chunks of a file up to its first IEND, as far as their lengths hold.
struct TChunkView {
  std::string Type;
  const std::uint8_t* Data;
  std::uint32_t Length;
  bool CRCRight;
};
std::vector<TChunkView> Chunks(const Bytes& file) {
  std::vector<TChunkView> chunks;
  for (std::size_t at = 8; at + 12 <= file.size();) {
    const std::uint32_t length = Big32(&file[at]);
    if (length > file.size() - at - 12) break;
    const std::uint8_t* typed = &file[at + 4];
    const auto crc = static_cast<std::uint32_t>(crc32(0, typed, 4 + length));
    chunks.push_back({std::string(reinterpret_cast<const char*>(typed), 4), typed + 4, length,
                      crc == Big32(typed + 4 + length)});
    if (chunks.back().Type == "IEND") break;
    at += 12 + std::size_t{length};
  }
  return chunks;
}

// zlib's own verdict on the concatenated IDAT data: true for a whole stream
// with a right checksum.
bool ZlibStreamIsWhole(const std::vector<TChunkView>& chunks) {
  Bytes idat;
  for (const TChunkView& c : chunks) {
    if (c.Type == "IDAT") idat.insert(idat.end(), c.Data, c.Data + c.Length);
  }
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return false;
  z.next_in = idat.data();
  z.avail_in = static_cast<uInt>(idat.size());
  Bytes out(1 << 16);
  int ret = Z_OK;
  while (ret == Z_OK) {
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    ret = inflate(&z, Z_NO_FLUSH);
  }
  inflateEnd(&z);
  return ret == Z_STREAM_END;
}

// IDAT chunks with another chunk between them.
bool ImageDataIsSplit(const std::vector<TChunkView>& chunks) {
  int runs = 0;
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    if (chunks[i].Type == "IDAT" && (i == 0 || chunks[i - 1].Type != "IDAT")) ++runs;
  }
  return runs > 1;
}

// A grey or truecolour tRNS key with a sample beyond the bit depth.
bool KeyBeyondTheDepth(const std::vector<TChunkView>& chunks) {
  if (chunks.empty() || chunks[0].Length < 13) return false;
  const int depth = chunks[0].Data[8];
  const int colorType = chunks[0].Data[9];
  if (depth >= 16 || (colorType != 0 && colorType != 2)) return false;
  for (const TChunkView& c : chunks) {
    if (c.Type != "tRNS") continue;
    for (std::uint32_t i = 0; i + 1 < c.Length && i < 6; i += 2) {
      if ((c.Data[i] << 8 | c.Data[i + 1]) >= 1 << depth) return true;
    }
  }
  return false;
}

// Why file reads otherwise than libpng reads it; empty when it reads the
// same, or differs only where the reader's own rules say:
// - an image larger than the memory image can hold fails;
// - a bad CRC fails in every chunk (libpng skips ancillary ones);
// - a zlib stream damaged or cut at its end fails;
// - a palette index beyond the palette fails (libpng shows it as black);
// - IDAT chunks may stand apart (libpng refuses them);
// - a key sample beyond the bit depth matches no pixel (libpng masks it).
std::string Difference(const Bytes& file) {
  const std::vector<TChunkView> chunks = Chunks(file);
  TZoMemoryImage colours(0, 0);
  colours.SetUsesPalette(false);
  const TFailure failure = ReadFailure(file, colours);
  TZoMemoryImage indexed(0, 0);
  if (ReadFailure(file, indexed) != failure) return "reads otherwise into indices";

  if (file.size() >= 24 &&
      std::uint64_t{Big32(&file[16])} * Big32(&file[20]) > MaxPaletteModePixels) {
    return failure != NoFailure ? "" : "an image too large to hold reads";
  }
  TLibpngDecoded expected;
  const bool libpngReads = DecodeWithLibpng(file, &expected);
  if (!libpngReads) {
    if (failure == NoFailure && !ImageDataIsSplit(chunks)) return "libpng refuses it";
    return {};
  }
  if (failure != NoFailure) {
    const bool badCRC =
        std::any_of(chunks.begin(), chunks.end(), [](const TChunkView& c) { return !c.CRCRight; });
    if (failure == PNGFailure("CRC check failed") && badCRC) return {};
    if (failure.ClassName == "Edecompressionerror" && !ZlibStreamIsWhole(chunks)) return {};
    if (failure.Message.rfind("Invalid palette index ", 0) == 0 &&
        expected.ColorType == PNG_COLOR_TYPE_PALETTE) {
      const std::int32_t index = std::stoi(failure.Message.substr(22));
      if (index >= static_cast<std::int32_t>(expected.Palette.size()) &&
          std::count(expected.Indices.begin(), expected.Indices.end(), index) > 0) {
        return {};
      }
    }
    return "libpng reads it, the reader fails: " + testing::PrintToString(failure);
  }
  if (colours.Width() != static_cast<std::int32_t>(expected.Width) ||
      colours.Height() != static_cast<std::int32_t>(expected.Height)) {
    return "another size";
  }
  std::vector<TZoColor> expectedColors = expected.Colors;
  if (KeyBeyondTheDepth(chunks)) {
    for (TZoColor& c : expectedColors) c.alpha = 0xFFFF;
  }
  if (ImageColors(colours) != expectedColors) return "other colours";
  if (expected.ColorType == PNG_COLOR_TYPE_PALETTE) {
    if (ImageIndices(indexed) != expected.Indices) return "other indices";
    if (PaletteColors(*indexed.Palette()) != expected.Palette) return "another palette";
  } else {
    const TNumbered numbered =
        NumberInDecodingOrder(expectedColors, expected.Width, expected.Height, expected.Interlaced);
    if (ImageIndices(indexed) != numbered.Indices) return "other numbers";
    if (PaletteColors(*indexed.Palette()) != numbered.Palette) return "another palette";
  }
  return {};
}

TEST(ReaderRealWorld, EveryFileReadsAsLibpngReadsItOrFailsByTheRules) {
  if (!fs::is_directory(ZO_REALWORLD_DIR)) GTEST_SKIP() << "no corpus at " << ZO_REALWORLD_DIR;
  if (ImageHandlerRegistry == nullptr) ZoimageStartup();
  PNGcomnStartup();
  std::vector<fs::path> files;
  for (const fs::directory_entry& e : fs::recursive_directory_iterator(ZO_REALWORLD_DIR)) {
    if (e.is_regular_file() && e.path().extension() == ".png") files.push_back(e.path());
  }
  std::sort(files.begin(), files.end());
  ASSERT_FALSE(files.empty());
  std::vector<std::string> problems(files.size());
  RunParallel(static_cast<std::int32_t>(files.size()), AvailableProcessors(),
              [&](std::int32_t i) { problems[i] = Difference(Load(files[i])); });
  int failed = 0;
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (problems[i].empty()) continue;
    ++failed;
    ADD_FAILURE() << files[i].lexically_relative(ZO_REALWORLD_DIR).string() << ": " << problems[i];
  }
  EXPECT_EQ(failed, 0) << "of " << files.size() << " files";
}

}  // namespace
}  // namespace reader_test
