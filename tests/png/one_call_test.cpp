// The one-call API: every kind of the conformance suite decodes to the high
// bytes of libpng's decode, grey by the library's grey level; encoded pixels
// read back from libpng unchanged; bad input and a caller's limits fail with
// their messages as std::exception.
#include <gtest/gtest.h>

#include <algorithm>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "kit/Libpng.h"
#include "kit/PngFiles.h"
#include "kit/Shared.h"
#include "png/ZoPNG.h"

using namespace zoimage;

namespace {

using testkit::Bytes;
namespace fs = std::filesystem;

// The conformance suite's directory, looked up on each call; SetUp and FilesOfKind must agree on
// it.
fs::path Suite() { return testkit::SharedData("pngsuite"); }

// what() of the failure f raises; empty when it raises none.
template <class F>
std::string FailureOf(F f) {
  // Only types derived from std::exception become text. Anything else thrown by f passes through
  // to GoogleTest, which fails the test. An exception whose what() is empty would look like no
  // failure.
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// Flattens the colours to four bytes a pixel in red, green, blue, alpha order, the layout of RGBA8
// pixels. Each sample is cut, not rounded: 0x12FF becomes 0x12.
Bytes HighBytes(const std::vector<TZoColor>& colors) {
  Bytes out;
  for (const TZoColor& c : colors) {
    for (std::uint16_t v : {c.red, c.green, c.blue, c.alpha}) {
      out.push_back(static_cast<std::uint8_t>(v >> 8));
    }
  }
  return out;
}

// The test parameter: colour type and bit depth as the numbers a PNG header stores, so FilesOfKind
// can compare them with the file's bytes directly.
struct TKind {
  int ColorType;
  int BitDepth;
};

// Gives names such as ColourType3Depth4. GoogleTest wants letters and digits here, and a different
// name for each parameter.
std::string KindName(const testing::TestParamInfo<TKind>& info) {
  return "ColourType" + std::to_string(info.param.ColorType) + "Depth" +
         std::to_string(info.param.BitDepth);
}

class OneCallSuite : public testing::TestWithParam<TKind> {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running. Otherwise the directory iterator in
    // FilesOfKind would throw on the absent folder.
    if (testkit::SharedDataAbsent(Suite())) {
      GTEST_SKIP() << "no suite at " << Suite();
    }
  }

  // The suite's valid files of this kind, by their header.
  std::vector<fs::path> FilesOfKind() const {
    std::vector<fs::path> files;
    for (const fs::directory_entry& e : fs::directory_iterator(Suite())) {
      // In this suite a leading x marks the deliberately corrupt files, which have no picture to
      // compare.
      if (e.path().extension() != ".png" || e.path().filename().string()[0] == 'x') continue;
      const Bytes file = testkit::ReadFileBytes(e.path());
      // The signature takes 8 bytes, the chunk length and type 8, width and height 8, so bit depth
      // is byte 24 and colour type byte 25. The size test comes first to keep both reads inside
      // the file.
      if (file.size() > 25 && file[24] == GetParam().BitDepth && file[25] == GetParam().ColorType) {
        files.push_back(e.path());
      }
    }
    // Directory iteration has no fixed order; sorting makes runs and their traces repeatable.
    std::sort(files.begin(), files.end());
    return files;
  }
};

TEST_P(OneCallSuite, DecodesAsLibpngDecodesWithTheLibrarysGrey) {
  const std::vector<fs::path> files = FilesOfKind();
  // With no files the loop below would check nothing and pass, so an empty kind is a failure.
  ASSERT_FALSE(files.empty());
  for (const fs::path& path : files) {
    SCOPED_TRACE(path.filename().string());
    const Bytes file = testkit::ReadFileBytes(path);
    testkit::TLibpngDecoded expected;
    ASSERT_TRUE(testkit::DecodeExpanded(file, &expected));

    const TDecodedImage rgba = DecodeRGBA8(file.data(), file.size());
    EXPECT_EQ(rgba.Width, static_cast<std::int32_t>(expected.Width));
    EXPECT_EQ(rgba.Height, static_cast<std::int32_t>(expected.Height));
    EXPECT_EQ(rgba.Pixels, HighBytes(expected.Colors));

    const TDecodedImage grey = DecodeGrey8(file.data(), file.size());
    Bytes greys;
    for (const TZoColor& c : expected.Colors) {
      // The grey level is taken from the 16-bit colour and only then cut to a byte. Working from
      // the 8-bit RGBA pixels could give a neighbouring value.
      greys.push_back(static_cast<std::uint8_t>(GreyLevel(c) >> 8));
    }
    EXPECT_EQ(grey.Width, rgba.Width);
    EXPECT_EQ(grey.Height, rgba.Height);
    EXPECT_EQ(grey.Pixels, greys);
  }
}

// These fifteen pairs are the colour type and bit depth combinations PNG allows.
INSTANTIATE_TEST_SUITE_P(EveryKind, OneCallSuite,
                         testing::Values(TKind{0, 1}, TKind{0, 2}, TKind{0, 4}, TKind{0, 8},
                                         TKind{0, 16}, TKind{2, 8}, TKind{2, 16}, TKind{3, 1},
                                         TKind{3, 2}, TKind{3, 4}, TKind{3, 8}, TKind{4, 8},
                                         TKind{4, 16}, TKind{6, 8}, TKind{6, 16}),
                         KindName);

TEST(OneCall, EncodedPixelsReadBackFromLibpngUnchanged) {
  // Pixels as red, green, blue, alpha; the colour type the exact form needs.
  const struct {
    const char* Name;
    std::int32_t Width, Height;
    Bytes Pixels;
    int ColorType;
  } cases[] = {
      {"opaque", 2, 2, {1, 2, 3, 255, 4, 5, 6, 255, 7, 8, 9, 255, 1, 2, 3, 255}, 2},
      {"one transparent colour", 3, 1, {10, 20, 30, 0, 4, 5, 6, 255, 10, 20, 30, 0}, 2},
      {"transparent colours differ", 2, 1, {10, 20, 30, 0, 11, 20, 30, 0}, 6},
      {"transparent colour also opaque", 2, 1, {10, 20, 30, 0, 10, 20, 30, 255}, 6},
      {"translucent", 1, 2, {10, 20, 30, 128, 40, 50, 60, 255}, 6},
  };
  // Colour type 2 suffices when a single colour is fully transparent and no opaque pixel shares
  // it, as with 10, 20, 30 in the second case. Two transparent colours, a shared colour or an
  // alpha of 128 need colour type 6.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const Bytes png = EncodeRGBA8(c.Pixels.data(), c.Width, c.Height);
    // An assertion, not an expectation, because the next two checks read bytes 24 and 25.
    ASSERT_GT(png.size(), 25u);
    EXPECT_EQ(png[24], 8);
    EXPECT_EQ(png[25], c.ColorType);
    testkit::TLibpngDecoded read;
    ASSERT_TRUE(testkit::DecodeExpanded(png, &read));
    EXPECT_EQ(read.Width, static_cast<std::uint32_t>(c.Width));
    EXPECT_EQ(read.Height, static_cast<std::uint32_t>(c.Height));
    EXPECT_EQ(HighBytes(read.Colors), c.Pixels);
  }
}

TEST(OneCall, ImagesOfEveryByteRoundTrip) {
  // Every value in every channel, over rows wide enough for the engine's
  // pieces, at one thread and at all.
  const std::int32_t width = 509, height = 67;
  Bytes pixels(std::size_t(width) * height * 4);
  std::uint32_t state = 12345;
  for (std::uint8_t& b : pixels) {
    // A linear congruential step whose unsigned overflow wraps by definition, so the pixels are
    // the same on every platform. The cast below keeps bits 23 to 30 of the state.
    state = state * 1103515245u + 12345u;
    b = static_cast<std::uint8_t>(state >> 23);
  }
  const Bytes png = EncodeRGBA8(pixels.data(), width, height);
  // The thread count may change how the work is split but not one byte of the file.
  EXPECT_EQ(EncodeRGBA8(pixels.data(), width, height, 1), png);
  testkit::TLibpngDecoded read;
  ASSERT_TRUE(testkit::DecodeExpanded(png, &read));
  EXPECT_EQ(HighBytes(read.Colors), pixels);
  for (std::int32_t threads : {1, 0}) {
    TDecodeOptions options;
    options.Threads = threads;
    EXPECT_EQ(DecodeRGBA8(png.data(), png.size(), options).Pixels, pixels);
  }
}

TEST(OneCall, BadInputAndLoweredLimitsFailWithTheirMessages) {
  // 20 x 20 black pixels with a 40-byte text chunk before the (shorter) image data.
  const Bytes file = testkit::TPngBuilder()
                         .Header(20, 20, 8, 0)
                         .Chunk("tEXt", Bytes(40, 'x'))
                         .Scanlines(Bytes(20 * 21, 0))
                         .End();
  // Returns a call to be made later by FailureOf. The numbers are copied because this lambda's
  // parameters are gone by then; file is held by reference and outlives the table.
  auto decode = [&](std::int64_t maxPixels, std::int64_t maxChunkBytes, std::size_t size) {
    return [=, &file] {
      TDecodeOptions options;
      options.MaxPixels = maxPixels;
      options.MaxChunkBytes = maxChunkBytes;
      DecodeRGBA8(file.data(), size, options);
    };
  };
  const TDecodeOptions defaults;
  const std::size_t whole = file.size();
  // The limits are inclusive: 20 x 20 = 400 pixels pass at 400, and the 40-byte chunk fails at 39.
  // A size of 7 ends inside the 8-byte signature. Dropping 20 bytes removes the 12 of IEND, the
  // image chunk's 4-byte CRC and its last 4 data bytes.
  const struct {
    const char* Name;
    std::function<void()> Call;
    std::string Expected;
  } cases[] = {
      {"defaults", decode(defaults.MaxPixels, defaults.MaxChunkBytes, whole), ""},
      {"limits met exactly", decode(400, 40, whole), ""},
      {"pixels over", decode(100, 40, whole),
       "Image of 400 pixels is over the caller's limit of 100 pixels"},
      {"chunk over", decode(400, 39, whole),
       "Chunk of 40 bytes is over the caller's limit of 39 bytes"},
      {"chunk limit below the header's size", decode(400, 5, whole),
       "Chunk of 40 bytes is over the caller's limit of 5 bytes"},
      {"not a PNG", decode(400, 40, 7), "Wrong image format"},
      {"cut in the image data", decode(400, 40, whole - 20), "Chunk length exceeds stream length"},
      {"no bytes", [] { DecodeGrey8(nullptr, 5); }, "Wrong image format"},
      {"nothing to encode", [] { EncodeRGBA8(nullptr, 2, 2); }, "No image to write"},
      {"no pixels to encode", [] { EncodeRGBA8("abcd", 0, 1); }, "Invalid image size 0 x 1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FailureOf(c.Call), c.Expected) << c.Name;
  }
}

}  // namespace
