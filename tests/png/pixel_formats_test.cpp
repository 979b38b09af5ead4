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

// The formats the tests loop over. ShapeOf, Name and the table of pixel sizes work from the
// enumerator's value instead, so a new format has to be added here and there.
constexpr TPixelFormat AllFormats[] = {
    TPixelFormat::Grey8,  TPixelFormat::GreyAlpha8,  TPixelFormat::RGB8,  TPixelFormat::RGBA8,
    TPixelFormat::Grey16, TPixelFormat::GreyAlpha16, TPixelFormat::RGB16, TPixelFormat::RGBA16,
};

// Channels is 1 to 4 and Depth is 8 or 16 bits a sample, the two numbers testkit::DecodeToLayout
// takes.
struct TShape {
  int Channels;
  int Depth;
};
// Relies on the enumerators' values: four 8-bit formats of one to four channels, then the same
// four at 16 bits. RGB16 has value 6, so 6 % 4 + 1 = 3 channels, and 6 is not below 4, so 16 bits.
TShape ShapeOf(TPixelFormat format) {
  const auto i = static_cast<int>(format);
  return {i % 4 + 1, i < 4 ? 8 : 16};
}

// Indexed by the enumerator's value without a bounds check, so format must be one of the eight.
std::string Name(TPixelFormat format) {
  static const char* const names[] = {"Grey8",  "GreyAlpha8",  "RGB8",  "RGBA8",
                                      "Grey16", "GreyAlpha16", "RGB16", "RGBA16"};
  return names[static_cast<int>(format)];
}

// The class and message of the failure f raises; empty when it raises none.
template <class F>
std::string FailureOf(F f) {
  // The handler for Exception has to come first: the library's failures are std::exceptions too,
  // and the general handler would take them without their class name, which the expected texts
  // include.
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
  // At depth 8 the low byte is dropped, so 0x1234 is stored as 0x12. At depth 16 memcpy keeps the
  // machine's byte order and needs no alignment of the output.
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
  // Asks libpng for the layout directly and computes grey only where that fails.
  const TShape shape = ShapeOf(format);
  testkit::TLibpngLayout out = testkit::DecodeToLayout(file, shape.Channels, shape.Depth);
  // With three or four channels there is no grey to work out, so a failure there is final and goes
  // back with Ok false.
  if (out.Ok || shape.Channels > 2) return out;
  // Second try for the grey formats: four 16-bit channels, 8 bytes a pixel, from which the grey is
  // computed below. If this fails too, libpng does not read the file.
  const testkit::TLibpngLayout rgba = testkit::DecodeToLayout(file, 4, 16);
  if (!rgba.Ok) return rgba;
  // The copy carries over the width, height and Ok; only the pixels are replaced.
  out = rgba;
  out.Pixels.clear();
  // Testing i + 8 against the size keeps the 8-byte copy inside the buffer even if its length were
  // no multiple of 8.
  for (std::size_t i = 0; i + 8 <= rgba.Pixels.size(); i += 8) {
    std::uint16_t c[4];
    std::memcpy(c, &rgba.Pixels[i], 8);
    PutChannel(out.Pixels, GreyLevel(TZoColor{c[0], c[1], c[2], c[3]}), shape.Depth);
    // Only GreyAlpha formats have two channels here, and their alpha follows the grey unchanged.
    if (shape.Channels == 2) PutChannel(out.Pixels, c[3], shape.Depth);
  }
  return out;
}

// A grey or truecolour key with a sample beyond the bit depth matches no
// pixel for the reader; libpng masks it (the reader's tests pin that).
bool KeyBeyondTheDepth(const Bytes& file) {
  const std::vector<testkit::TRawChunk> chunks = testkit::Chunks(file);
  // The header's data are 13 bytes, with the depth at index 8 and the colour type at index 9. A
  // file without a full header first has no key to judge.
  if (chunks.empty() || chunks[0].Type != "IHDR" || chunks[0].Data.size() < 13) return false;
  const int depth = chunks[0].Data[8];
  const int colorType = chunks[0].Data[9];
  // At depth 16 no two-byte sample can be too large. Outside colour types 0 and 2 a tRNS chunk is
  // not a key colour; for indexed pictures it lists palette alphas.
  if (depth >= 16 || (colorType != 0 && colorType != 2)) return false;
  for (const testkit::TRawChunk& c : chunks) {
    if (c.Type != "tRNS") continue;
    // A key holds one two-byte sample for grey and three for truecolour, hence at most 6 bytes.
    // The i + 1 test keeps a chunk of odd length from being read past its end.
    for (std::size_t i = 0; i + 1 < c.Data.size() && i < 6; i += 2) {
      // The shift binds before the comparison. At depth 2 the limit is 1 << 2 = 4, so a sample of
      // 3 fits and 4 does not.
      if (testkit::Big16(&c.Data[i]) >= 1 << depth) return true;
    }
  }
  return false;
}

// What is wrong with file in format, read by each call; empty when nothing.
// Where the reader fails, every call fails alike.
std::string Problem(const Bytes& file, TPixelFormat format) {
  // Each decode keeps to one thread here, as CheckEverySuitePicture already spreads the pictures
  // over the threads.
  TDecodeOptions options;
  options.Threads = 1;
  TDecodedImage image;
  const std::string failure =
      FailureOf([&] { image = Decode(file.data(), file.size(), format, options); });
  const std::size_t pixelSize = BytesPerPixel(format);

  // DecodeInto with a padded stride, the padding kept.
  const std::size_t row = std::size_t(std::max(image.Width, 0)) * pixelSize;
  // Three spare bytes after each row, which the loop below expects to find still at 0xA5.
  const std::size_t stride = row + 3;
  // Holds a full stride for the last row too, so the padding check can read three bytes past that
  // row and stay inside the buffer.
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
          // nextRow counts rows only while they arrive in order: after the first wrong number the
          // && stops short and inOrder stays false. Too few or too many rows show in the
          // comparison of nextRow with the height.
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
  // Must come before the loop below, which reads image.Pixels at y * row and relies on the size
  // being exact.
  if (image.Format != format || image.Pixels.size() != row * std::size_t(image.Height)) {
    return "another format or size";
  }
  for (std::int32_t y = 0; y < image.Height; ++y) {
    const std::uint8_t* at = buffer.data() + std::size_t(y) * stride;
    if (!std::equal(at, at + row, image.Pixels.begin() + std::ptrdiff_t(y * row))) {
      return "DecodeInto gives other pixels in row " + std::to_string(y);
    }
    // The row itself ends at at[row - 1]; these three are the padding bytes.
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
  // Placed after the size comparison, so that files with such a key still have their dimensions
  // checked and are let off only the pixels.
  if (KeyBeyondTheDepth(file)) return {};
  if (expected.Pixels != image.Pixels) return "other pixels than libpng's";
  return {};
}

// Searches subfolders as well. The sort fixes the numbering that CheckEverySuitePicture uses to
// find a file from a case index.
std::vector<fs::path> PngFiles(const fs::path& folder) {
  std::vector<fs::path> files;
  for (const fs::directory_entry& e : fs::recursive_directory_iterator(folder)) {
    if (e.is_regular_file() && e.path().extension() == ".png") files.push_back(e.path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

// Runs problem(bytes, k) for every k below perFile on every PNG of the
// shared suites, on the threads, and fails with each problem found (empty
// for none), named by the file and by label(k); an absent suite is skipped.
void CheckEverySuitePicture(std::size_t perFile,
                            const std::function<std::string(const Bytes&, std::size_t)>& problem,
                            const std::function<std::string(std::size_t)>& label) {
  // The groups are independent: an absent one is reported on standard output and the loop moves on
  // to the next.
  for (const char* group : {"pngsuite", "realworld"}) {
    const fs::path folder = testkit::SharedData(group);
    if (testkit::SharedDataAbsent(folder)) {
      std::printf("skipped: no %s at %s\n", group, folder.string().c_str());
      continue;
    }
    const std::vector<fs::path> files = PngFiles(folder);
    // ASSERT_FALSE returns from this function, which is why it must return void. A folder that
    // exists but holds no PNG is thus a failure, not a skip.
    ASSERT_FALSE(files.empty()) << folder;
    // One flat index covers files and cases: i / perFile is the file, i % perFile the case. With 8
    // formats a file, i = 19 is case 3 of file 2, counting both from 0.
    const auto cases = static_cast<std::int32_t>(files.size() * perFile);
    std::vector<std::string> problems(std::size_t(cases), "");
    // Each job writes only its own element of problems, and the vector is not resized meanwhile,
    // so the jobs need no lock. A file is read again for each of its cases.
    RunParallel(cases, ThreadCap(), [&](std::int32_t i) {
      problems[std::size_t(i)] = problem(testkit::ReadFileBytes(files[std::size_t(i) / perFile]),
                                         std::size_t(i) % perFile);
    });
    // Failures are added after the parallel part, on the calling thread and in index order, so the
    // report does not depend on how the jobs were scheduled.
    for (std::int32_t i = 0; i < cases; ++i) {
      if (problems[std::size_t(i)].empty()) continue;
      ADD_FAILURE() << files[std::size_t(i) / perFile].lexically_relative(folder)
                    << label(std::size_t(i) % perFile) << ": " << problems[std::size_t(i)];
    }
  }
}

TEST(PixelFormats, EveryFormatOfEveryPictureIsLibpngsLayoutByEveryCall) {
  // Each picture makes eight cases, one a format, and k picks the format both for the check and
  // for its label.
  CheckEverySuitePicture(
      std::size(AllFormats),
      [](const Bytes& file, std::size_t k) { return Problem(file, AllFormats[k]); },
      [](std::size_t k) { return " as " + Name(AllFormats[k]); });
}

// Pixels of format, width x height, from a seed: random samples, or where
// opaque every alpha full, or where keyed one colour whose pixels alone are
// transparent (the writer's smaller forms).
enum class TAlphaKind { Random, Opaque, Keyed };
// Fills the whole buffer with pseudo-random bytes first, then for the two other kinds overwrites
// the alpha, and for Keyed the colour of some pixels.
Bytes MakePixels(TPixelFormat format, std::int32_t width, std::int32_t height, TAlphaKind kind) {
  const TShape shape = ShapeOf(format);
  const std::size_t sampleSize = std::size_t(shape.Depth / 8);
  Bytes out(std::size_t(width) * height * BytesPerPixel(format));
  // The format's value is part of the seed, so the formats do not share one byte sequence, while
  // each run repeats the same pixels.
  std::uint32_t state = 12345u + static_cast<std::uint32_t>(format);
  for (std::uint8_t& b : out) {
    state = state * 1103515245u + 12345u;
    b = static_cast<std::uint8_t>(state >> 23);
  }
  // One and three channels have no alpha, two and four do, so an even count is the test.
  const bool alpha = shape.Channels % 2 == 0;
  // Formats without alpha return here whatever the kind, so for them the three kinds give
  // identical pixels.
  if (!alpha || kind == TAlphaKind::Random) return out;
  const std::size_t pixelSize = BytesPerPixel(format);
  // Alpha is the pixel's last sample: for RGBA16 it starts at byte 8 - 2 = 6, for GreyAlpha8 at
  // byte 1.
  const std::size_t alphaAt = pixelSize - sampleSize;
  for (std::size_t p = 0; p < out.size(); p += pixelSize) {
    // Pixels 3, 10, 17 and so on become transparent when Keyed. They all get colour bytes of 0x10,
    // which makes a single key colour.
    const bool transparent = kind == TAlphaKind::Keyed && (p / pixelSize) % 7 == 3;
    if (transparent)
      std::fill(out.begin() + std::ptrdiff_t(p), out.begin() + std::ptrdiff_t(p + alphaAt), 0x10);
    // Both bytes of a 16-bit alpha get the same value, so 0 and 0xFFFF come out right in either
    // byte order.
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
      // The same rows with five 0xEE bytes after each. If the encoder took the padding for pixels,
      // the file made from this would differ from the packed one.
      Bytes padded;
      for (std::int32_t y = 0; y < height; ++y) {
        padded.insert(padded.end(), pixels.begin() + std::ptrdiff_t(y * row),
                      pixels.begin() + std::ptrdiff_t((y + 1) * row));
        padded.insert(padded.end(), 5, 0xEE);
      }
      const std::string what = Name(format) + " alpha kind " + std::to_string(int(kind));
      // A stride of 0 stands for packed rows; the single-threaded call below passes the row size
      // explicitly and must produce the same file.
      const Bytes png = Encode(pixels.data(), width, height, 0, format);
      EXPECT_EQ(Encode(padded.data(), width, height, row + 5, format), png) << what;
      TEncodeOptions one;
      one.Threads = 1;
      EXPECT_EQ(Encode(pixels.data(), width, height, row, format, one), png) << what;
      for (std::int32_t level : {0, 1, 6, 9}) {
        TEncodeOptions options;
        options.Level = level;
        // Level 9 reuses the file written with default options. The comparison with zlib's output
        // further down therefore also pins the default level to 9.
        const Bytes file =
            level == 9 ? png : Encode(pixels.data(), width, height, 0, format, options);
        const TShape shape = ShapeOf(format);
        // Read in the same channels and depth as were encoded, so the bytes can be compared
        // directly even where the writer chose a smaller form for the file.
        const testkit::TLibpngLayout read =
            testkit::DecodeToLayout(file, shape.Channels, shape.Depth);
        ASSERT_TRUE(read.Ok) << what << " level " << level;
        EXPECT_EQ(read.Pixels, pixels) << what << " level " << level;
        EXPECT_EQ(Decode(file.data(), file.size(), format).Pixels, pixels) << what;
        // The image data are zlib's at that level, a scanline a call.
        const std::vector<testkit::TRawChunk> chunks = testkit::Chunks(file);
        // Joins the data of the IDAT chunks, since one zlib stream may be split over several of
        // them.
        const Bytes data = testkit::IDATData(chunks);
        const Bytes raw = testkit::Inflate(data);
        // The scanline size comes from the inflated data, not from the format, because the writer
        // may store a smaller form. An RGB scanline of 301 pixels is 1 + 301 * 3 = 904 bytes, the
        // first being its filter type; with alpha it would be 1205.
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

// Exhaustive, because the way from grey to colour and back rounds: a sample of levels could miss
// the few that come back one off.
TEST(PixelFormats, EveryGreyLevelEncodesAndDecodesAsItself) {
  // A grey pixel is widened to a colour whose GreyLevel must be that grey:
  // all 65536 levels, and the 256 of a byte.
  std::vector<std::uint16_t> words(65536);
  // 256 x 256 pixels hold each 16-bit level exactly once.
  for (std::size_t i = 0; i < words.size(); ++i) words[i] = static_cast<std::uint16_t>(i);
  const Bytes png = Encode(words.data(), 256, 256, 0, TPixelFormat::Grey16);
  const TDecodedImage back = Decode(png.data(), png.size(), TPixelFormat::Grey16);
  // Both sides are 16-bit samples in the machine's order, so comparing raw bytes is enough: 2 *
  // 65536 = 131072 of them.
  EXPECT_EQ(std::memcmp(back.Pixels.data(), words.data(), 2 * words.size()), 0);
  Bytes bytes(256);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i);
  const Bytes png8 = Encode(bytes.data(), 16, 16, 0, TPixelFormat::Grey8);
  EXPECT_EQ(Decode(png8.data(), png8.size(), TPixelFormat::Grey8).Pixels, bytes);
  // Our own decoder could undo a mistake of our own encoder, so libpng reads the byte levels too.
  EXPECT_EQ(testkit::DecodeToLayout(png8, 1, 8).Pixels, bytes);
}

TEST(PixelFormats, BytesPerPixelOfEachFormat) {
  // In order of the enumerators' values: channels times bytes a sample, such as 3 * 2 = 6 for
  // RGB16 at index 6.
  const std::size_t expected[] = {1, 2, 3, 4, 2, 4, 6, 8};
  for (TPixelFormat format : AllFormats) {
    EXPECT_EQ(BytesPerPixel(format), expected[static_cast<int>(format)]) << Name(format);
  }
  // The value just past the last format gives 0 and raises nothing.
  EXPECT_EQ(BytesPerPixel(static_cast<TPixelFormat>(8)), 0u);
}

// A small RGB picture: 5 x 3, every sample its own value.
Bytes SmallRGB(std::uint8_t interlace = 0) {
  // Builds the scanlines row by row, and for an interlaced file builds them again in pass order.
  // Both forms hold the same picture, so tests can compare their decodes.
  Bytes raw;
  for (int y = 0; y < 3; ++y) {
    // Filter type 0, so the bytes after it are the samples themselves.
    raw.push_back(0);
    // 15 samples are 5 pixels of 3 channels. Values run from 0 to 44, so a misplaced sample cannot
    // go unnoticed.
    for (int i = 0; i < 15; ++i) raw.push_back(static_cast<std::uint8_t>(y * 15 + i));
  }
  if (interlace != 0) {
    // Adam7 passes of a 5 x 3 picture, filter type 0 before each row:
    // pass 1 (0,0); 2 (4,0); 3 none; 4 (2,0); 5 (0,2) (2,2) (4,2); 6 (1,0) (3,0), (1,2) (3,2);
    // 7 row 1 whole.
    auto px = [](int x, int y) {
      // Must give the same samples as the plain rows above: pixel (2, 1) is 1 * 15 + 2 * 3 = 21,
      // then 22 and 23.
      Bytes b;
      for (int c = 0; c < 3; ++c) b.push_back(static_cast<std::uint8_t>(y * 15 + x * 3 + c));
      return b;
    };
    raw.clear();
    // Each inner list is one scanline of a pass. Together they name each of the 15 pixels once: 1
    // + 1 + 1 + 3 + 2 + 2 + 5.
    const std::vector<std::vector<std::pair<int, int>>> rows = {
        {{0, 0}},
        {{4, 0}},
        {{2, 0}},
        {{0, 2}, {2, 2}, {4, 2}},
        {{1, 0}, {3, 0}},
        {{1, 2}, {3, 2}},
        {{0, 1}, {1, 1}, {2, 1}, {3, 1}, {4, 1}}};
    for (const auto& row : rows) {
      // Interlaced data carry a filter byte for each row of each pass, here seven in place of
      // three.
      raw.push_back(0);
      for (const auto& [x, y] : row) {
        const Bytes b = px(x, y);
        raw.insert(raw.end(), b.begin(), b.end());
      }
    }
  }
  return testkit::TPngBuilder().Header(5, 3, 8, 2, interlace).Scanlines(raw).End();
}

TEST(PixelFormats, DecodeIntoRefusesABufferOrStrideTooSmallBeforeWritingAByte) {
  const Bytes file = SmallRGB();
  const Bytes packed = Decode(file.data(), file.size(), TPixelFormat::RGBA8).Pixels;
  // 5 x 3 pixels of 4 bytes. The row comparisons below index into packed and depend on this size.
  ASSERT_EQ(packed.size(), 60u);
  // Three rows need 2 * stride + 20 bytes. With this stride the sum wraps around to 18, which
  // would seem to fit into 200 bytes if the product were computed unchecked.
  const std::size_t huge = ~std::size_t{0} / 2;
  // The last row needs no padding: at a stride of 23 the need is 2 * 23 + 20 = 66 bytes, so 66
  // passes and 65 fails. A null buffer is reported as 0 bytes, whatever size is claimed.
  const struct {
    const char* Name;
    std::size_t Size;  // of a buffer of 200 bytes given
    std::size_t Stride;
    bool Null;
    std::int64_t MaxPixels;
    std::string Expected;
  } cases[] = {
      {"packed, exactly", 60, 0, false, 1 << 20, ""},
      {"stride of a row", 60, 20, false, 1 << 20, ""},
      {"padded, the last row unpadded", 66, 23, false, 1 << 20, ""},
      {"a byte short", 59, 0, false, 1 << 20,
       "ZoImageException: Buffer of 59 bytes is too small for 3 rows of 20 bytes, 20 bytes apart"},
      {"padded, a byte short", 65, 23, false, 1 << 20,
       "ZoImageException: Buffer of 65 bytes is too small for 3 rows of 20 bytes, 23 bytes apart"},
      {"stride below a row", 200, 19, false, 1 << 20,
       "ZoImageException: Stride of 19 bytes is below a row of 20 bytes"},
      {"a stride whose product wraps", 200, huge, false, 1 << 20,
       "ZoImageException: Buffer of 200 bytes is too small for 3 rows of 20 bytes, " +
           std::to_string(huge) + " bytes apart"},
      {"no buffer", 200, 0, true, 1 << 20,
       "ZoImageException: Buffer of 0 bytes is too small for 3 rows of 20 bytes, 20 bytes apart"},
      {"over the caller's limit", 200, 0, false, 14,
       "ELimitExceeded: Image of 15 pixels is over the caller's limit of 14 pixels"},
  };
  for (const auto& c : cases) {
    // The real buffer has 200 bytes in each case while Size is only what the call is told, so a
    // write past the claimed size lands in 0xA5 bytes where it can be seen.
    Bytes buffer(200, 0xA5);
    TDecodeOptions options;
    options.MaxPixels = c.MaxPixels;
    const std::string failure = FailureOf([&] {
      DecodeInto(file.data(), file.size(), TPixelFormat::RGBA8, c.Null ? nullptr : buffer.data(),
                 c.Size, c.Stride, options);
    });
    EXPECT_EQ(failure, c.Expected) << c.Name;
    // On a refusal the entire buffer must be untouched, and there are no rows to compare.
    if (!failure.empty()) {
      EXPECT_EQ(buffer, Bytes(200, 0xA5)) << c.Name;
      continue;
    }
    // Resolves the stride of 0 to the packed 20 bytes, as the callee does.
    const std::size_t stride = c.Stride == 0 ? 20 : c.Stride;
    for (std::size_t y = 0; y < 3; ++y) {
      EXPECT_TRUE(std::equal(packed.begin() + std::ptrdiff_t(y * 20),
                             packed.begin() + std::ptrdiff_t(y * 20 + 20),
                             buffer.begin() + std::ptrdiff_t(y * stride)))
          << c.Name << " row " << y;
    }
    // Nothing may be written after the last row's end at 2 * stride + 20, which is byte 66 for a
    // stride of 23. Problem checks the padding between rows.
    EXPECT_TRUE(std::all_of(buffer.begin() + std::ptrdiff_t(2 * stride + 20), buffer.end(),
                            [](std::uint8_t b) { return b == 0xA5; }))
        << c.Name;
  }
}

TEST(PixelFormats, DecodeRowsGivesEachRowInOrderAndTheRowsBeforeAFailure) {
  // 7 x 6 grey; row 4's filter type is broken, or the image data end in row 4,
  // or the caller's own failure stops the rows.
  Bytes raw;
  for (int y = 0; y < 6; ++y) {
    // Rows 0 to 4 use the five filter types in turn and row 5 starts again at 0, so unfiltering a
    // row depends on the rows before it being right.
    raw.push_back(y % 5);
    for (int x = 0; x < 7; ++x) raw.push_back(static_cast<std::uint8_t>(y * 40 + x * 3));
  }
  Bytes badFilter = raw;
  // A scanline is 1 filter byte and 7 samples, so row 4 starts at byte 4 * 8 = 32. Type 5 is the
  // first value past the defined ones.
  badFilter[4 * 8] = 5;
  // Four whole scanlines, then the filter byte and two samples of row 4. The zlib stream itself is
  // complete; it just holds too little.
  const Bytes cutRaw(raw.begin(), raw.begin() + 4 * 8 + 3);
  auto file = [](const Bytes& scanlines, std::uint8_t interlace = 0) -> Bytes {
    return testkit::TPngBuilder().Header(7, 6, 8, 0, interlace).Scanlines(scanlines).End();
  };
  const Bytes intact = file(raw);
  const Bytes pixels = Decode(intact.data(), intact.size(), TPixelFormat::Grey8).Pixels;
  // Deliberately no std::exception: what the callback throws must come out of DecodeRows as it is,
  // whatever its type.
  struct TCallerStop {};
  const struct {
    const char* Name;
    Bytes File;
    // -1 matches no row, so the caller stops only in the last case.
    std::int32_t StopAt;  // the caller throws at this row
    std::int32_t Rows;    // rows given
    std::string Expected;
  } cases[] = {
      {"intact", intact, -1, 6, ""},
      {"bad filter type in row 4", file(badFilter), -1, 4,
       "PNGImageException: Invalid filter type 5"},
      {"data end in row 4", file(cutRaw), -1, 4,
       "PNGImageException: Image data ends before the last row"},
      {"the caller stops at row 2", intact, 2, 3, "caller"},
  };
  for (const auto& c : cases) {
    for (TPixelFormat format : {TPixelFormat::Grey8, TPixelFormat::RGBA16}) {
      Bytes given;
      std::vector<std::int32_t> order;
      // 7 bytes for Grey8 and 56 for RGBA16, the narrowest and the widest pixel.
      const std::size_t row = 7 * BytesPerPixel(format);
      std::string failure;
      try {
        DecodeRows(c.File.data(), c.File.size(), format, [&](std::int32_t y, const void* p) {
          order.push_back(y);
          given.insert(given.end(), static_cast<const std::uint8_t*>(p),
                       static_cast<const std::uint8_t*>(p) + row);
          // Thrown after the row is recorded, so stopping at row 2 leaves rows 0, 1 and 2: three
          // rows.
          if (y == c.StopAt) throw TCallerStop{};
        });
      } catch (const TCallerStop&) {
        failure = "caller";
      } catch (const Exception& e) {
        failure = std::string(e.ClassName()) + ": " + e.what();
      }
      EXPECT_EQ(failure, c.Expected) << c.Name;
      // The row numbers must be exactly 0 to Rows - 1, which rules out gaps, repeats and rows
      // after the failure.
      std::vector<std::int32_t> expectedOrder(std::size_t(c.Rows));
      for (std::size_t y = 0; y < expectedOrder.size(); ++y) expectedOrder[y] = std::int32_t(y);
      EXPECT_EQ(order, expectedOrder) << c.Name;
      // The reference comes from the intact file: the damage starts in row 4, so rows 0 to 3 of
      // the broken files must decode to the same pixels.
      const Bytes whole = Decode(intact.data(), intact.size(), format).Pixels;
      EXPECT_EQ(given, Bytes(whole.begin(), whole.begin() + std::ptrdiff_t(order.size() * row)))
          << c.Name;
    }
  }
  // An interlaced picture is finished whole, then given top to bottom.
  const Bytes interlaced = SmallRGB(1);
  Bytes given;
  std::int32_t next = 0;
  DecodeRows(interlaced.data(), interlaced.size(), TPixelFormat::RGB8,
             [&](std::int32_t y, const void* p) {
               // y++ would hide a skipped row, so a separate counter says which row is due.
               EXPECT_EQ(y, next++);
               given.insert(given.end(), static_cast<const std::uint8_t*>(p),
                            static_cast<const std::uint8_t*>(p) + 15);
             });
  const Bytes plain = SmallRGB();
  // The plain file holds the same picture, so equal bytes show that the passes were put together
  // before the first row was given.
  EXPECT_EQ(given, Decode(plain.data(), plain.size(), TPixelFormat::RGB8).Pixels);
  EXPECT_EQ(pixels.size(), 42u);
}

// The rows DecodeRows gives of file in RGBA8, with its failure.
struct TStreamedRows {
  // The rows one after another with no padding, 4 bytes a pixel, up to the failure if there was
  // one.
  Bytes Pixels;
  // Rows received in order; it stops counting at the first one out of order.
  std::int32_t Count = 0;
  bool InOrder = true;
  std::string Failure;
};
// Collects the rows as they come, so those given before a failure are kept along with the
// failure's text.
TStreamedRows StreamedRows(const Bytes& file) {
  TStreamedRows out;
  TDecodeOptions options;
  options.Threads = 1;
  std::size_t row = 0;
  out.Failure = FailureOf([&] {
    // Inside FailureOf, so that a header the reader refuses becomes the recorded failure, which
    // the callers compare with that of Decode. row must be set before the first callback copies by
    // it.
    row = std::size_t(ReadImageInfo(file.data(), file.size()).Width) * 4;
    DecodeRows(
        file.data(), file.size(), TPixelFormat::RGBA8,
        [&](std::int32_t y, const void* p) {
          out.InOrder = out.InOrder && y == out.Count++;
          out.Pixels.insert(out.Pixels.end(), static_cast<const std::uint8_t*>(p),
                            static_cast<const std::uint8_t*>(p) + row);
        },
        options);
  });
  return out;
}

// The rows a gathering read of file writes into a buffer, in RGBA8: all of
// them, or those before its failure (the rest zeros).
struct TGathered {
  Bytes Pixels;
  std::int32_t Height = 0;
};
TGathered Gathered(const Bytes& file) {
  TGathered out;
  TDecodeOptions options;
  options.Threads = 1;
  // A header the reader refuses has no rows.
  TImageInfo info{};
  // The failure is dropped on purpose. info then keeps its zeros, and the result has height 0 and
  // no pixels.
  FailureOf([&] { info = ReadImageInfo(file.data(), file.size()); });
  // The shared pictures are small: a larger header is a broken one, with
  // few rows of data if any, which DecodeRows' own failure then pins.
  if (info.Width < 0 || info.Height < 0 ||
      std::int64_t{info.Width} * info.Height > std::int64_t{1} << 26) {
    // With no pixels gathered, DamagedProblem accepts no streamed row for this file. The bound of
    // 1 << 26 pixels keeps the buffer below within 256 MiB, and the 64-bit product cannot overflow
    // on 32-bit sides.
    return out;
  }
  out.Height = info.Height;
  // Zeroed before the decode, so rows that a failing read does not reach have a known content.
  out.Pixels.assign(std::size_t(info.Width) * std::size_t(info.Height) * 4, 0);
  // The failure text is not needed: what counts is the rows written into the buffer before it. The
  // stride of 0 packs them like the streamed rows.
  FailureOf([&] {
    DecodeInto(file.data(), file.size(), TPixelFormat::RGBA8, out.Pixels.data(), out.Pixels.size(),
               0, options);
  });
  return out;
}

// A file of chunks, each with a good CRC, and raw bytes after the last.
Bytes Rebuilt(const std::vector<testkit::TRawChunk>& chunks, std::size_t upTo,
              const Bytes& inserted = {}) {
  // Writes the signature and the first upTo chunks, then inserted as it stands, then the remaining
  // chunks. upTo must not exceed the number of chunks; when equal to it, inserted ends the file.
  testkit::TPngBuilder b;
  for (std::size_t i = 0; i < upTo; ++i) b.Chunk(chunks[i].Type, chunks[i].Data);
  b.Raw(inserted);
  for (std::size_t i = upTo; i < chunks.size(); ++i) b.Chunk(chunks[i].Type, chunks[i].Data);
  return b;
}

// What is wrong with DecodeRows of damaged forms of file, each against
// Decode: the same failure, and rows that a read gathering the same image
// data writes, top to bottom; empty when nothing.
std::string DamagedProblem(const Bytes& file) {
  // Splits the file into chunks, derives damaged files from them, and compares DecodeRows with
  // Decode on each one. The first difference ends the check.
  std::vector<testkit::TRawChunk> chunks = testkit::Chunks(file);
  std::size_t lastIDAT = 0;
  std::size_t firstIDAT = 0;
  std::size_t imageBytes = 0;
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    if (chunks[i].Type != "IDAT") continue;
    // While no data have been counted, the index moves on, so firstIDAT skips leading empty chunks
    // and names the first with bytes in it.
    if (imageBytes == 0) firstIDAT = i;
    lastIDAT = i;
    imageBytes += chunks[i].Data.size();
  }
  // Without image data there is no byte to change, and the cuts below take IEND to be the last
  // chunk.
  if (imageBytes == 0 || chunks.back().Type != "IEND") return {};
  // A byte in the middle of the image data changed, the chunk's CRC good.
  std::vector<testkit::TRawChunk> changedChunks = chunks;
  // Counts through the image data across chunks. With chunks of 10 and 30 bytes the middle is byte
  // 20: the first chunk takes off 10, and byte 10 of the second is changed. The index is below
  // imageBytes, so the loop always finds its byte.
  std::size_t at = imageBytes / 2;
  std::size_t changedAt = 0;
  for (std::size_t i = firstIDAT; i <= lastIDAT; ++i) {
    if (changedChunks[i].Type != "IDAT") continue;
    if (at < changedChunks[i].Data.size()) {
      changedChunks[i].Data[at] ^= 0x55;
      // The same byte's place in the file: the chunk's start, 4 bytes of length and 4 of type,
      // then at. It uses the original chunk's Start, as changedInPlace is a copy of the file.
      changedAt = chunks[i].Start + 8 + at;
      break;
    }
    at -= changedChunks[i].Data.size();
  }
  const Bytes changed = Rebuilt(changedChunks, chunks.size());
  // The same byte changed in place, its chunk's CRC left bad.
  Bytes changedInPlace = file;
  changedInPlace[changedAt] ^= 0x55;
  // The file with a good signature and good CRCs.
  const Bytes repaired = Rebuilt(chunks, chunks.size());
  // A tEXt chunk put together by hand, as the builder would compute a matching CRC: length 1, the
  // type, the one data byte k, then a CRC field of 0.
  Bytes badCRC;
  testkit::PutBig32(badCRC, 1);
  for (char c : std::string("tEXtk")) badCRC.push_back(static_cast<std::uint8_t>(c));
  testkit::PutBig32(badCRC, 0);
  // One more IDAT chunk to follow the last real one. Its 16 bytes come after the end of the zlib
  // stream but still count as image data.
  Bytes trailing = testkit::TPngBuilder().NoSignature().Chunk("IDAT", Bytes(16, 0xA7));
  // A capital first letter marks a chunk type as critical, so a reader that does not know it may
  // not skip it.
  const Bytes critical = testkit::TPngBuilder().NoSignature().Chunk("ZZZZ", {});
  auto cut = [](const Bytes& b, std::size_t size) {
    return Bytes(b.begin(), b.begin() + std::ptrdiff_t(size));
  };
  struct TCase {
    std::string Name;
    Bytes File;
    // Compared by address further down, so it must point to file, repaired or changed themselves
    // and not to a copy.
    const Bytes* Reference;  // gathered, its rows are the rows of File
  };
  std::vector<TCase> cases;
  for (int k = 1; k < 4; ++k) {
    cases.push_back(
        {"cut at " + std::to_string(k) + "/4", cut(file, file.size() * std::size_t(k) / 4), &file});
  }
  // IEND is 12 bytes: length, type and CRC of 4 each, with no data.
  cases.push_back({"no IEND", cut(file, file.size() - 12), &file});
  cases.push_back({"IEND's CRC cut", cut(file, file.size() - 1), &file});
  cases.push_back(
      {"bytes after the zlib stream", Rebuilt(chunks, lastIDAT + 1, trailing), &repaired});
  cases.push_back({"a changed image byte", changed, &changed});
  // Here and in the next case two things are wrong, the image byte first and the chunk after the
  // data second. DecodeRows meets the data while streaming, yet must report the same failure as
  // Decode.
  cases.push_back({"a changed image byte, then a bad CRC",
                   Rebuilt(changedChunks, lastIDAT + 1, badCRC), &changed});
  cases.push_back({"a changed image byte, then a critical chunk",
                   Rebuilt(changedChunks, lastIDAT + 1, critical), &changed});
  // The reference is the changed file with its CRC mended: the image data are the same, so the
  // rows that come out before the failure must match it.
  cases.push_back({"a changed image byte, its CRC bad", changedInPlace, &changed});
  cases.push_back({"a changed image byte, no IEND", cut(changed, changed.size() - 12), &changed});
  // Gathered once for each reference, since several cases share one.
  const TGathered fromFile = Gathered(file), fromRepaired = Gathered(repaired),
                  fromChanged = Gathered(changed);
  for (const TCase& c : cases) {
    TDecodeOptions options;
    options.Threads = 1;
    const std::string failure =
        FailureOf([&] { Decode(c.File.data(), c.File.size(), TPixelFormat::RGBA8, options); });
    const TStreamedRows rows = StreamedRows(c.File);
    // Compares class and message; two empty texts mean that both calls succeeded.
    if (rows.Failure != failure)
      return c.Name + ": DecodeRows fails with \"" + rows.Failure + "\", Decode with \"" + failure +
             "\"";
    if (!rows.InOrder) return c.Name + ": rows out of order";
    const TGathered& gathered = c.Reference == &file       ? fromFile
                                : c.Reference == &repaired ? fromRepaired
                                                           : fromChanged;
    // Only a successful decode has to give the full height. After a failure any number of rows is
    // accepted, provided they match.
    if (failure.empty() && rows.Count != gathered.Height) return c.Name + ": rows missing";
    // The streamed rows must be a prefix of the gathered pixels. The size test comes first because
    // std::equal reads as many bytes from the second range as the first one holds.
    if (rows.Pixels.size() > gathered.Pixels.size() ||
        !std::equal(rows.Pixels.begin(), rows.Pixels.end(), gathered.Pixels.begin())) {
      return c.Name + ": other rows than a gathering read's";
    }
  }
  return {};
}

TEST(PixelFormats, DecodeRowsOfDamagedFilesFailsAsDecodeAfterTheRowsAGatheringReadWrites) {
  // One case a file: DamagedProblem makes its own variants and names them in its text, so the
  // index is ignored and the label is empty.
  CheckEverySuitePicture(
      1, [](const Bytes& file, std::size_t) { return DamagedProblem(file); },
      [](std::size_t) { return std::string(); });
}

TEST(PixelFormats, DecodeRowsOfChunksAroundTheImageDataIsDecode) {
  // 4 x 3 indexed: the palette or its alpha before the image data, after it,
  // or missing; the image data in several chunks, some empty, with others
  // between them.
  Bytes raw;
  for (int y = 0; y < 3; ++y) {
    raw.push_back(0);
    // The indices run over 0, 1 and 2, so each of the three palette entries is used.
    for (int x = 0; x < 4; ++x) raw.push_back(static_cast<std::uint8_t>((x + y) % 3));
  }
  const Bytes palette = {255, 0, 0, 0, 255, 0, 0, 0, 255};
  // Alpha for the first two entries only; PNG takes entries beyond the chunk's end as opaque, so
  // the third stays at 255.
  const Bytes alpha = {0, 128};
  // The compressed data are lifted out of an ordinary file, so the cases can place the same stream
  // freely among other chunks.
  const Bytes idat = testkit::IDATData(testkit::Chunks(
      testkit::TPngBuilder().Header(4, 3, 8, 3).Palette(palette).Scanlines(raw).End()));
  // The cut after 5 bytes falls inside the stream, just past its 2-byte zlib header, so the
  // decoder has to carry its state from one chunk to the next.
  const Bytes first(idat.begin(), idat.begin() + 5), rest(idat.begin() + 5, idat.end());
  // A function and not a value, so that each case starts from a builder of its own.
  auto header = [] { return testkit::TPngBuilder().Header(4, 3, 8, 3); };
  const struct {
    const char* Name;
    Bytes File;
  } cases[] = {
      {"palette first", header().Palette(palette).Chunk("IDAT", idat).End()},
      {"palette after the data", header().Chunk("IDAT", idat).Palette(palette).End()},
      {"no palette", header().Chunk("IDAT", idat).End()},
      {"alpha after the data",
       header().Palette(palette).Chunk("IDAT", idat).Chunk("tRNS", alpha).End()},
      {"data in pieces", header()
                             .Palette(palette)
                             .Chunk("IDAT", {})
                             .Chunk("IDAT", first)
                             .Chunk("tEXt", testkit::ToBytes("k\0v"))
                             .Chunk("IDAT", {})
                             .Chunk("IDAT", rest)
                             .End()},
  };
  for (const auto& c : cases) {
    TDecodedImage image;
    const std::string failure =
        FailureOf([&] { image = Decode(c.File.data(), c.File.size(), TPixelFormat::RGBA8); });
    const TStreamedRows rows = StreamedRows(c.File);
    EXPECT_EQ(rows.Failure, failure) << c.Name;
    // On a failure no row at all may have been given: a palette that is missing or late must be
    // noticed before the first row goes out.
    EXPECT_EQ(rows.Pixels, failure.empty() ? image.Pixels : Bytes{}) << c.Name;
  }
}

TEST(PixelFormats, ReadImageInfoReadsTheHeaderAloneAndRefusesWhatTheReaderRefuses) {
  const Bytes plain = SmallRGB();
  // Just the signature and the header chunk, with no image data and no IEND, which is all
  // ReadImageInfo may ask for.
  const Bytes headerOnly = testkit::TPngBuilder().Header(70000, 2, 16, 6, 1);
  Bytes badCRC = plain;
  // 8 bytes of signature, 8 of length and type and 13 of data come before, so byte 29 is the first
  // of the header's CRC.
  badCRC[8 + 8 + 13] ^= 1;
  // Signature and header chunk take 8 + 25 = 33 bytes, so the cut at 30 falls into the header's
  // CRC. Cut or damaged headers are a wrong format, while well-formed ones with refused values
  // raise PNGImageException.
  const struct {
    const char* Name;
    Bytes File;
    std::string Expected;  // "W H depth type interlaced", or the failure
  } cases[] = {
      {"a picture", plain, "5 3 8 2 0"},
      {"the header alone, interlaced", headerOnly, "70000 2 16 6 1"},
      {"grey 1-bit", testkit::TPngBuilder().Header(1, 1, 1, 0), "1 1 1 0 0"},
      {"not a PNG", testkit::ToBytes("GIF89a and more bytes than a header"),
       "ZoImageException: Wrong image format"},
      {"the signature alone", Bytes(plain.begin(), plain.begin() + 8),
       "ZoImageException: Wrong image format"},
      {"a header cut short", Bytes(plain.begin(), plain.begin() + 30),
       "ZoImageException: Wrong image format"},
      {"a bad header CRC", badCRC, "ZoImageException: Wrong image format"},
      {"bit depth 3", testkit::TPngBuilder().Header(2, 2, 3, 0),
       "PNGImageException: Unsupported bit depth 3 for color type 0"},
      {"too large to hold", testkit::TPngBuilder().Header(30000, 30000, 8, 2),
       "PNGImageException: Image size 30000 x 30000 is too large"},
  };
  for (const auto& c : cases) {
    std::string got;
    const std::string failure = FailureOf([&] {
      const TImageInfo info = ReadImageInfo(c.File.data(), c.File.size());
      got = std::to_string(info.Width) + " " + std::to_string(info.Height) + " " +
            std::to_string(info.BitDepth) + " " + std::to_string(info.ColorType) + " " +
            std::to_string(int(info.Interlaced));
    });
    // got is assigned only when ReadImageInfo returns, so exactly one of the two texts is filled.
    EXPECT_EQ(failure.empty() ? got : failure, c.Expected) << c.Name;
  }
}

TEST(PixelFormats, OnlyTheCallersLimitsRaiseELimitExceeded) {
  const Bytes file = SmallRGB();
  Bytes badCRC = file;
  // IEND takes the last 12 bytes, so size - 13 is the final byte of the CRC before it.
  badCRC[badCRC.size() - 13] ^= 1;  // the last IDAT byte's CRC no longer matches
  Bytes badData = file;
  const std::vector<testkit::TRawChunk> chunks = testkit::Chunks(file);
  // The zlib header's check bits, with the chunk's CRC made anew.
  const testkit::TRawChunk& idat = chunks[1];
  // The first two bytes of a zlib stream, read as one big-endian number, must be a multiple of 31.
  // Flipping this bit moves that number by 4096 = 31 * 132 + 4, so the check fails.
  badData[idat.Start + 8] ^= 0x10;
  // Without a matching CRC the case could fail for the chunk instead of for the zlib data it is
  // about.
  testkit::SetBig32(&badData[idat.Start + 8 + idat.Data.size()],
                    testkit::ChunkCRC("IDAT", &badData[idat.Start + 8], idat.Data.size()));
  enum TCaught { None, Limit, Broken, Zlib, Other };
  auto caught = [](const Bytes& png, std::int64_t maxPixels, std::int64_t maxChunk) {
    TDecodeOptions options;
    options.MaxPixels = maxPixels;
    options.MaxChunkBytes = maxChunk;
    // The handlers go from the particular to the general: std::exception comes last because it
    // would take the others as well.
    try {
      Decode(png.data(), png.size(), TPixelFormat::RGB8, options);
    } catch (const ELimitExceeded&) {
      return Limit;
    } catch (const PNGImageException&) {
      return Broken;
    } catch (const Ezliberror&) {
      return Zlib;
    } catch (const std::exception&) {
      return Other;
    }
    return None;
  };
  // The picture has 5 * 3 = 15 pixels, so 15 passes and 14 does not. The last case runs with the
  // default limits, yet its size is refused by the reader itself and must not count as a caller's
  // limit.
  const struct {
    const char* Name;
    Bytes File;
    std::int64_t MaxPixels, MaxChunk;
    TCaught Expected;
  } cases[] = {
      {"within the limits", file, 15, 1000, None},
      {"pixels over the caller's limit", file, 14, 1000, Limit},
      {"a chunk over the caller's limit", file, 15, 20, Limit},
      {"a bad CRC", badCRC, 15, 1000, Broken},
      {"image data zlib refuses", badData, 15, 1000, Zlib},
      {"too large for the reader itself", testkit::TPngBuilder().Header(30000, 30000, 8, 2),
       TDecodeOptions{}.MaxPixels, TDecodeOptions{}.MaxChunkBytes, Broken},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(caught(c.File, c.MaxPixels, c.MaxChunk), c.Expected) << c.Name;
  }
}

TEST(PixelFormats, BadArgumentsAreRefusedWithTheirMessages) {
  const Bytes file = SmallRGB();
  // 512 bytes, more than the 4 x 2 pixels of the valid call need in any format.
  const Bytes pixels(64 * 8, 7);
  // format is an int so that values outside the enumeration can be passed, such as 8. The inner
  // lambda copies its arguments, as it runs only after this one has returned.
  auto encode = [&](std::int32_t width, std::size_t stride, int format, std::int32_t level,
                    const void* from) {
    return [=] {
      TEncodeOptions options;
      options.Level = level;
      Encode(from, width, 2, stride, static_cast<TPixelFormat>(format), options);
    };
  };
  const void* some = pixels.data();
  // Format 3 is RGBA8, so a row of 4 pixels is 16 bytes and a stride of 15 is one too few. Each
  // bad call has a single fault, which leaves no doubt about the message due.
  const struct {
    const char* Name;
    std::function<void()> Call;
    std::string Expected;
  } cases[] = {
      {"level 0", encode(4, 0, 3, 0, some), ""},
      {"level 10", encode(4, 0, 3, 10, some), "ZoImageException: Invalid compression level 10"},
      {"level -1", encode(4, 0, 3, -1, some), "ZoImageException: Invalid compression level -1"},
      {"a stride below a row", encode(4, 15, 3, 9, some),
       "ZoImageException: Stride of 15 bytes is below a row of 16 bytes"},
      {"no such format", encode(4, 0, 8, 9, some), "ZoImageException: Unknown pixel format 8"},
      {"no pixels", encode(4, 0, 3, 9, nullptr), "ZoImageException: No image to write"},
      {"no width", encode(0, 0, 3, 9, some), "ZoImageException: Invalid image size 0 x 2"},
      {"decode to no such format",
       [&] { Decode(file.data(), file.size(), static_cast<TPixelFormat>(-1)); },
       "ZoImageException: Unknown pixel format -1"},
      {"a file that is not there",
       [] { DecodeFile("/nonexistent/zoimage/picture.png", TPixelFormat::RGB8); },
       "ZoImageException: File \"/nonexistent/zoimage/picture.png\" does not exist"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FailureOf(c.Call), c.Expected) << c.Name;
  }
}

TEST(PixelFormats, DecodeFileReadsAsDecodeOfTheFilesBytes) {
  const Bytes file = SmallRGB(1);
  const fs::path path =
      fs::temp_directory_path() /
      ("zoimage-decode-file-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
       ".png");
  {
    // The braces close the stream, and so flush it, before DecodeFile opens the path. Binary mode
    // matters where text mode rewrites line ends, as the PNG signature itself contains some.
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(file.data()), std::streamsize(file.size()));
  }
  for (TPixelFormat format : AllFormats) {
    // An interlaced picture of 5 x 3, read once from disk and once from memory in each format.
    const TDecodedImage fromFile = DecodeFile(path.string(), format);
    const TDecodedImage fromBytes = Decode(file.data(), file.size(), format);
    EXPECT_EQ(fromFile.Pixels, fromBytes.Pixels) << Name(format);
    EXPECT_EQ(fromFile.Width, 5);
    EXPECT_EQ(fromFile.Height, 3);
    EXPECT_EQ(fromFile.Format, format);
  }
  // A failed EXPECT_EQ does not leave the test, so the file is removed after mismatches too.
  fs::remove(path);
}

}  // namespace
