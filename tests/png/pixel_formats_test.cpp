// Pixel formats of the one-call API: every format of every picture as
// libpng's own transformations lay it out; Encode of every format read back
// by libpng; the caller's buffer, the rows streamed, the header alone, and
// the refusals of each, made before anything is written.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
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
#include "kit/Zlib.h"
#include "png/ZoPNG.h"
#include "runtime/Processors.h"

using namespace zoimage;

namespace {

using testkit::Bytes;
namespace fs = std::filesystem;

constexpr TPixelFormat AllFormats[] = {
    TPixelFormat::Grey8,  TPixelFormat::GreyAlpha8,  TPixelFormat::RGB8,  TPixelFormat::RGBA8,
    TPixelFormat::Grey16, TPixelFormat::GreyAlpha16, TPixelFormat::RGB16, TPixelFormat::RGBA16,
};

struct TShape {
  int Channels;
  int Depth;
};
TShape ShapeOf(TPixelFormat format) {
  const auto i = static_cast<int>(format);
  return {i % 4 + 1, i < 4 ? 8 : 16};
}

std::string Name(TPixelFormat format) {
  static const char* const names[] = {"Grey8",  "GreyAlpha8",  "RGB8",  "RGBA8",
                                      "Grey16", "GreyAlpha16", "RGB16", "RGBA16"};
  return names[static_cast<int>(format)];
}

Bytes Load(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The class and message of the failure f raises; empty when it raises none.
template <class F>
std::string FailureOf(F f) {
  try {
    f();
  } catch (const Exception& e) {
    return std::string(e.ClassName()) + ": " + e.what();
  } catch (const std::exception& e) {
    return std::string("std::exception: ") + e.what();
  }
  return "";
}

// One channel as a format lays it: the high byte, or 16 bits in the machine's order.
void PutChannel(Bytes& out, std::uint16_t v, int depth) {
  if (depth == 8) {
    out.push_back(static_cast<std::uint8_t>(v >> 8));
  } else {
    std::uint8_t b[2];
    std::memcpy(b, &v, 2);
    out.insert(out.end(), b, b + 2);
  }
}

// libpng's pixels in format: its own transformations, except that grey of a
// colour file is GreyLevel of libpng's 16-bit colours, as the library defines it.
testkit::TLibpngLayout Expected(const Bytes& file, TPixelFormat format) {
  const TShape shape = ShapeOf(format);
  testkit::TLibpngLayout out = testkit::DecodeToLayout(file, shape.Channels, shape.Depth);
  if (out.Ok || shape.Channels > 2) return out;
  const testkit::TLibpngLayout rgba = testkit::DecodeToLayout(file, 4, 16);
  if (!rgba.Ok) return rgba;
  out = rgba;
  out.Pixels.clear();
  for (std::size_t i = 0; i + 8 <= rgba.Pixels.size(); i += 8) {
    std::uint16_t c[4];
    std::memcpy(c, &rgba.Pixels[i], 8);
    PutChannel(out.Pixels, GreyLevel(TZoColor{c[0], c[1], c[2], c[3]}), shape.Depth);
    if (shape.Channels == 2) PutChannel(out.Pixels, c[3], shape.Depth);
  }
  return out;
}

// A grey or truecolour key with a sample beyond the bit depth matches no
// pixel for the reader; libpng masks it (the reader's tests pin that).
bool KeyBeyondTheDepth(const Bytes& file) {
  const std::vector<testkit::TRawChunk> chunks = testkit::Chunks(file);
  if (chunks.empty() || chunks[0].Type != "IHDR" || chunks[0].Data.size() < 13) return false;
  const int depth = chunks[0].Data[8];
  const int colorType = chunks[0].Data[9];
  if (depth >= 16 || (colorType != 0 && colorType != 2)) return false;
  for (const testkit::TRawChunk& c : chunks) {
    if (c.Type != "tRNS") continue;
    for (std::size_t i = 0; i + 1 < c.Data.size() && i < 6; i += 2) {
      if (testkit::Big16(&c.Data[i]) >= 1 << depth) return true;
    }
  }
  return false;
}

// What is wrong with file in format, read by each call; empty when nothing.
// Where the reader fails, every call fails alike.
std::string Problem(const Bytes& file, TPixelFormat format) {
  TDecodeOptions options;
  options.Threads = 1;
  TDecodedImage image;
  const std::string failure =
      FailureOf([&] { image = Decode(file.data(), file.size(), format, options); });
  const std::size_t pixelSize = BytesPerPixel(format);

  // DecodeInto with a padded stride, the padding kept.
  const std::size_t row = std::size_t(std::max(image.Width, 0)) * pixelSize;
  const std::size_t stride = row + 3;
  Bytes buffer(failure.empty() ? stride * std::size_t(image.Height) : 0, 0xA5);
  const std::string intoFailure = FailureOf([&] {
    DecodeInto(file.data(), file.size(), format, buffer.data(), buffer.size(), stride, options);
  });
  // DecodeRows: every row once, top to bottom.
  Bytes streamed;
  std::int32_t nextRow = 0;
  bool inOrder = true;
  const std::string rowsFailure = FailureOf([&] {
    DecodeRows(
        file.data(), file.size(), format,
        [&](std::int32_t y, const void* p) {
          inOrder = inOrder && y == nextRow++;
          streamed.insert(streamed.end(), static_cast<const std::uint8_t*>(p),
                          static_cast<const std::uint8_t*>(p) + row);
        },
        options);
  });
  if (!failure.empty()) {
    if (intoFailure != failure && !buffer.empty()) return "DecodeInto: " + intoFailure;
    if (rowsFailure != failure) return "DecodeRows fails otherwise: " + rowsFailure;
    return {};
  }
  if (!intoFailure.empty() || !rowsFailure.empty()) return intoFailure + rowsFailure;
  if (image.Format != format || image.Pixels.size() != row * std::size_t(image.Height)) {
    return "another format or size";
  }
  for (std::int32_t y = 0; y < image.Height; ++y) {
    const std::uint8_t* at = buffer.data() + std::size_t(y) * stride;
    if (!std::equal(at, at + row, image.Pixels.begin() + std::ptrdiff_t(y * row))) {
      return "DecodeInto gives other pixels in row " + std::to_string(y);
    }
    if (at[row] != 0xA5 || at[row + 1] != 0xA5 || at[row + 2] != 0xA5) {
      return "DecodeInto writes past a row";
    }
  }
  if (!inOrder || nextRow != image.Height) return "DecodeRows gives rows out of order";
  if (streamed != image.Pixels) return "DecodeRows gives other pixels";

  const testkit::TLibpngLayout expected = Expected(file, format);
  if (!expected.Ok) return {};  // libpng refuses what the reader takes: its own tests say why
  if (expected.Width != std::uint32_t(image.Width) ||
      expected.Height != std::uint32_t(image.Height)) {
    return "another size";
  }
  if (KeyBeyondTheDepth(file)) return {};
  if (expected.Pixels != image.Pixels) return "other pixels than libpng's";
  return {};
}

std::vector<fs::path> PngFiles(const fs::path& folder) {
  std::vector<fs::path> files;
  for (const fs::directory_entry& e : fs::recursive_directory_iterator(folder)) {
    if (e.is_regular_file() && e.path().extension() == ".png") files.push_back(e.path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

TEST(PixelFormats, EveryFormatOfEveryPictureIsLibpngsLayoutByEveryCall) {
  for (const char* group : {"pngsuite", "realworld"}) {
    const fs::path folder = testkit::SharedData(group);
    if (testkit::SharedDataAbsent(folder)) {
      std::printf("skipped: no %s at %s\n", group, folder.string().c_str());
      continue;
    }
    const std::vector<fs::path> files = PngFiles(folder);
    ASSERT_FALSE(files.empty()) << folder;
    const auto cases = static_cast<std::int32_t>(files.size() * std::size(AllFormats));
    std::vector<std::string> problems(std::size_t(cases), "");
    RunParallel(cases, ThreadCap(), [&](std::int32_t i) {
      const std::size_t file = std::size_t(i) / std::size(AllFormats);
      const TPixelFormat format = AllFormats[std::size_t(i) % std::size(AllFormats)];
      problems[std::size_t(i)] = Problem(Load(files[file]), format);
    });
    for (std::int32_t i = 0; i < cases; ++i) {
      if (problems[std::size_t(i)].empty()) continue;
      ADD_FAILURE() << files[std::size_t(i) / std::size(AllFormats)].lexically_relative(folder)
                    << " as " << Name(AllFormats[std::size_t(i) % std::size(AllFormats)]) << ": "
                    << problems[std::size_t(i)];
    }
  }
}

// Pixels of format, width x height, from a seed: random samples, or where
// opaque every alpha full, or where keyed one colour whose pixels alone are
// transparent (the writer's smaller forms).
enum class TAlphaKind { Random, Opaque, Keyed };
Bytes MakePixels(TPixelFormat format, std::int32_t width, std::int32_t height, TAlphaKind kind) {
  const TShape shape = ShapeOf(format);
  const std::size_t sampleSize = std::size_t(shape.Depth / 8);
  Bytes out(std::size_t(width) * height * BytesPerPixel(format));
  std::uint32_t state = 12345u + static_cast<std::uint32_t>(format);
  for (std::uint8_t& b : out) {
    state = state * 1103515245u + 12345u;
    b = static_cast<std::uint8_t>(state >> 23);
  }
  const bool alpha = shape.Channels % 2 == 0;
  if (!alpha || kind == TAlphaKind::Random) return out;
  const std::size_t pixelSize = BytesPerPixel(format);
  const std::size_t alphaAt = pixelSize - sampleSize;
  for (std::size_t p = 0; p < out.size(); p += pixelSize) {
    const bool transparent = kind == TAlphaKind::Keyed && (p / pixelSize) % 7 == 3;
    if (transparent)
      std::fill(out.begin() + std::ptrdiff_t(p), out.begin() + std::ptrdiff_t(p + alphaAt), 0x10);
    std::fill_n(out.begin() + std::ptrdiff_t(p + alphaAt), sampleSize, transparent ? 0 : 0xFF);
    // No opaque pixel has the key's colour.
    if (!transparent && out[p] == 0x10) out[p] = 0x11;
  }
  return out;
}

TEST(PixelFormats, EncodeOfEveryFormatReadsBackFromLibpngWithTheSamePixels) {
  // Rows wide enough for the engine's pieces, in every format, with
  // padded and packed strides, at zlib's levels and the engine's.
  const std::int32_t width = 301, height = 45;
  for (TPixelFormat format : AllFormats) {
    for (TAlphaKind kind : {TAlphaKind::Random, TAlphaKind::Opaque, TAlphaKind::Keyed}) {
      const Bytes pixels = MakePixels(format, width, height, kind);
      const std::size_t row = std::size_t(width) * BytesPerPixel(format);
      Bytes padded;
      for (std::int32_t y = 0; y < height; ++y) {
        padded.insert(padded.end(), pixels.begin() + std::ptrdiff_t(y * row),
                      pixels.begin() + std::ptrdiff_t((y + 1) * row));
        padded.insert(padded.end(), 5, 0xEE);
      }
      const std::string what = Name(format) + " alpha kind " + std::to_string(int(kind));
      const Bytes png = Encode(pixels.data(), width, height, 0, format);
      EXPECT_EQ(Encode(padded.data(), width, height, row + 5, format), png) << what;
      TEncodeOptions one;
      one.Threads = 1;
      EXPECT_EQ(Encode(pixels.data(), width, height, row, format, one), png) << what;
      for (std::int32_t level : {0, 1, 6, 9}) {
        TEncodeOptions options;
        options.Level = level;
        const Bytes file =
            level == 9 ? png : Encode(pixels.data(), width, height, 0, format, options);
        const TShape shape = ShapeOf(format);
        const testkit::TLibpngLayout read =
            testkit::DecodeToLayout(file, shape.Channels, shape.Depth);
        ASSERT_TRUE(read.Ok) << what << " level " << level;
        EXPECT_EQ(read.Pixels, pixels) << what << " level " << level;
        EXPECT_EQ(Decode(file.data(), file.size(), format).Pixels, pixels) << what;
        // The image data are zlib's at that level, a scanline a call.
        const std::vector<testkit::TRawChunk> chunks = testkit::Chunks(file);
        const Bytes data = testkit::IDATData(chunks);
        const Bytes raw = testkit::Inflate(data);
        EXPECT_EQ(data, testkit::Deflate(raw, level, MAX_WBITS, raw.size() / std::size_t(height)))
            << what << " level " << level;
      }
    }
  }
  // The one-call RGBA8 encode is the RGBA8 format's.
  const Bytes rgba = MakePixels(TPixelFormat::RGBA8, width, height, TAlphaKind::Keyed);
  EXPECT_EQ(EncodeRGBA8(rgba.data(), width, height),
            Encode(rgba.data(), width, height, 0, TPixelFormat::RGBA8));
}

TEST(PixelFormats, EveryGreyLevelEncodesAndDecodesAsItself) {
  // A grey pixel is widened to a colour whose GreyLevel must be that grey:
  // all 65536 levels, and the 256 of a byte.
  std::vector<std::uint16_t> words(65536);
  for (std::size_t i = 0; i < words.size(); ++i) words[i] = static_cast<std::uint16_t>(i);
  const Bytes png = Encode(words.data(), 256, 256, 0, TPixelFormat::Grey16);
  const TDecodedImage back = Decode(png.data(), png.size(), TPixelFormat::Grey16);
  EXPECT_EQ(std::memcmp(back.Pixels.data(), words.data(), 2 * words.size()), 0);
  Bytes bytes(256);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i);
  const Bytes png8 = Encode(bytes.data(), 16, 16, 0, TPixelFormat::Grey8);
  EXPECT_EQ(Decode(png8.data(), png8.size(), TPixelFormat::Grey8).Pixels, bytes);
  EXPECT_EQ(testkit::DecodeToLayout(png8, 1, 8).Pixels, bytes);
}

TEST(PixelFormats, BytesPerPixelOfEachFormat) {
  const std::size_t expected[] = {1, 2, 3, 4, 2, 4, 6, 8};
  for (TPixelFormat format : AllFormats) {
    EXPECT_EQ(BytesPerPixel(format), expected[static_cast<int>(format)]) << Name(format);
  }
  EXPECT_EQ(BytesPerPixel(static_cast<TPixelFormat>(8)), 0u);
}

}  // namespace
