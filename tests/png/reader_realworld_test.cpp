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

using namespace zoimage;

namespace reader_test {
namespace {

namespace fs = std::filesystem;

fs::path Corpus() { return testkit::SharedData("realworld"); }

// The chunks of a file up to its first IEND.
std::vector<TRawChunk> ChunksToTheEnd(const Bytes& file) {
  std::vector<TRawChunk> chunks = Chunks(file);
  const auto end = std::find_if(chunks.begin(), chunks.end(),
                                [](const TRawChunk& c) { return c.Type == "IEND"; });
  if (end != chunks.end()) chunks.erase(end + 1, chunks.end());
  return chunks;
}

// IDAT chunks with another chunk between them.
bool ImageDataIsSplit(const std::vector<TRawChunk>& chunks) {
  int runs = 0;
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    if (chunks[i].Type == "IDAT" && (i == 0 || chunks[i - 1].Type != "IDAT")) ++runs;
  }
  return runs > 1;
}

// A grey or truecolour tRNS key with a sample beyond the bit depth.
bool KeyBeyondTheDepth(const std::vector<TRawChunk>& chunks) {
  if (chunks.empty() || chunks[0].Data.size() < 13) return false;
  const int depth = chunks[0].Data[8];
  const int colorType = chunks[0].Data[9];
  if (depth >= 16 || (colorType != 0 && colorType != 2)) return false;
  for (const TRawChunk& c : chunks) {
    if (c.Type != "tRNS") continue;
    for (std::size_t i = 0; i + 1 < c.Data.size() && i < 6; i += 2) {
      if ((Big16(&c.Data[i])) >= 1 << depth) return true;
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
  const std::vector<TRawChunk> chunks = ChunksToTheEnd(file);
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
  const bool libpngReads = DecodeExpanded(file, &expected);
  if (!libpngReads) {
    if (failure == NoFailure && !ImageDataIsSplit(chunks)) return "libpng refuses it";
    return {};
  }
  if (failure != NoFailure) {
    const bool badCRC =
        std::any_of(chunks.begin(), chunks.end(), [](const TRawChunk& c) { return !c.CRCGood; });
    if (failure == PNGFailure("CRC check failed") && badCRC) return {};
    bool whole = false;
    if (failure.ClassName == "Edecompressionerror") Inflate(IDATData(chunks), &whole);
    if (failure.ClassName == "Edecompressionerror" && !whole) return {};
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
  if (testkit::SharedDataAbsent(Corpus())) GTEST_SKIP() << "no corpus at " << Corpus();
  if (ImageHandlerRegistry == nullptr) ZoimageStartup();
  PNGcomnStartup();
  std::vector<fs::path> files;
  for (const fs::directory_entry& e : fs::recursive_directory_iterator(Corpus())) {
    if (e.is_regular_file() && e.path().extension() == ".png") files.push_back(e.path());
  }
  std::sort(files.begin(), files.end());
  ASSERT_FALSE(files.empty());
  std::vector<std::string> problems(files.size());
  RunParallel(static_cast<std::int32_t>(files.size()), ThreadCap(),
              [&](std::int32_t i) { problems[i] = Difference(testkit::ReadFileBytes(files[i])); });
  int failed = 0;
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (problems[i].empty()) continue;
    ++failed;
    ADD_FAILURE() << files[i].lexically_relative(Corpus()).string() << ": " << problems[i];
  }
  EXPECT_EQ(failed, 0) << "of " << files.size() << " files";
}

}  // namespace
}  // namespace reader_test
