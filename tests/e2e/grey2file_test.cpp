// grey2file as a user meets it: pictures of packed files, as other tools
// re-encode them, come back as the packed bytes; a picture with a colour that
// is no 8-bit grey is refused, naming the first such pixel in column order,
// and so is a picture of a shape file2png never makes.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "kit/Libpng.h"
#include "kit/PngFiles.h"
#include "support/Report.h"
#include "support/Support.h"

namespace {

using testkit::Bytes;
using testkit::TLibpngImage;

// Drives the unpacker as a separate process on pictures from three sources: the packer itself,
// image tools found on the machine, and samples that libpng encodes exactly as a test lays them
// out. Pictures whose pixels are all opaque 8-bit greys must return their bytes in column order,
// whatever the depth, colour type or interlacing. Others must be refused with the position of the
// first offending pixel, and without touching an output file. OnPath and PythonWithPillow find the
// tools, HeaderOf confirms what they made, and Picture builds the hand-made samples.
const std::string File2png = ZO_FILE2PNG;
const std::string Grey2file = ZO_GREY2FILE;

// The programs of that name on PATH, in PATH order. None on Windows: the
// tools that re-encode pictures are those of the build machine.
std::vector<std::string> OnPath(const std::string& name) {
  std::vector<std::string> found;
#ifndef _WIN32
  const char* path = std::getenv("PATH");
  std::string rest = path != nullptr ? path : "";
  // Takes one folder per turn. The value "/a::/b" gives "/a", an empty name and "/b"; the empty
  // one is passed over, and after the last folder rest becomes empty and ends the loop.
  while (!rest.empty()) {
    const std::size_t colon = rest.find(':');
    const std::string folder = rest.substr(0, colon);
    rest = colon == std::string::npos ? "" : rest.substr(colon + 1);
    const std::filesystem::path candidate = std::filesystem::path(folder) / name;
    std::error_code error;
    // The overload with an error code does not throw, so an unreadable or missing folder on PATH
    // merely counts as having no such program.
    if (!folder.empty() && std::filesystem::is_regular_file(candidate, error)) {
      found.push_back(candidate.string());
    }
  }
#else
  (void)name;
#endif
  return found;
}

// The first python3 on PATH that has Pillow; empty when none has.
std::string PythonWithPillow() {
  for (const std::string& python : OnPath("python3")) {
    // The import is really run, since a python3 on PATH says nothing about the packages it has; a
    // later one may have Pillow where the first does not.
    if (RunTool(python, {"-c", "import PIL"}).Status == 0) return python;
  }
  return {};
}

// Bit depth, colour type and interlace method of a PNG, from its IHDR.
std::string HeaderOf(const std::string& png) {
  // 33 bytes are the signature (8) plus a whole IHDR chunk (25). The chunk data starts at offset
  // 16 with width and height, which puts the depth at 24, the colour type at 25 and the interlace
  // method at 28. Neither the signature nor the CRC is looked at.
  if (png.size() < 33) return "no header";
  return "depth " + std::to_string(static_cast<std::uint8_t>(png[24])) + ", type " +
         std::to_string(static_cast<std::uint8_t>(png[25])) + (png[28] != 0 ? ", interlaced" : "");
}

class Grey2fileTest : public ::testing::Test {
 protected:
  TempDir dir;
  TRunResult Run(const std::vector<std::string>& args) {
    return RunTool(Grey2file, args, dir.Path());
  }
  // Packs bytes into the picture p.png.
  void Pack(const std::string& bytes) {
    // A failed ASSERT leaves only this helper, not the test that called it, and compiles only
    // because the helper returns void. The same holds for WritePicture.
    ASSERT_TRUE(WriteFile(dir.File("in"), bytes));
    ASSERT_EQ(RunTool(File2png, {"in", "p.png"}, dir.Path()).Status, 0);
  }
  void WritePicture(const std::string& name, const TLibpngImage& image) {
    Bytes png;
    ASSERT_TRUE(testkit::EncodeWithLibpng(image, &png));
    ASSERT_TRUE(WriteFile(dir.File(name), testkit::Text(png)));
  }
};

TEST_F(Grey2fileTest, PackedPicturesComeBackByteForByte) {
  for (std::size_t n : {1u, 6u, 101u, 4096u, 65521u, (1u << 20) + 3u}) {
    const std::string bytes = RandomBytes(n, static_cast<unsigned>(n) + 3);
    Pack(bytes);
    const TRunResult r = Run({"p.png", "back"});
    ASSERT_EQ(r.Status, 0) << r.Out;
    EXPECT_EQ(r.Out, "");
    EXPECT_EQ(r.Err, "");
    // Compared inside EXPECT_TRUE so that a mismatch does not print up to a megabyte of binary
    // data.
    EXPECT_TRUE(ReadFile(dir.File("back")) == bytes) << "n = " << n;
  }
}

// What optipng, ImageMagick and Pillow make of a packed picture without
// changing a pixel: grey2file gives the packed bytes back from every one.
TEST_F(Grey2fileTest, ReencodedPicturesComeBackByteForByte) {
  const std::string python = PythonWithPillow();
  // Under "python -c" the first element of sys.argv is "-c" itself, so the input, the output and
  // the mode are elements 1, 2 and 3.
  const char* const pillow =
      "import sys\n"
      "from PIL import Image\n"
      "Image.open(sys.argv[1]).convert(sys.argv[3]).save(sys.argv[2])\n";
  struct Case {
    const char* name;
    std::string tool;  // empty: not on this machine
    std::vector<std::string> args;
    bool twoValues;      // the file holds only the bytes 0 and 255
    const char* header;  // what the tool made
  };
  const std::vector<std::string> optipng = OnPath("optipng");
  const std::vector<std::string> convert = OnPath("convert");
  // An empty path marks the tool as absent, and the loop below then passes over its cases.
  const std::string o = optipng.empty() ? "" : optipng[0];
  const std::string c = convert.empty() ? "" : convert[0];
  // The last column is the header each command must produce. It keeps a case from passing on
  // another format than the one it is there for: if a tool wrote plain 8-bit grey for "PNG48:",
  // the reader's 16-bit colour path would go untested. Two-valued data matters because convert
  // then reduces the picture to depth 1, while optipng with these options is expected to stay at
  // depth 8.
  const Case cases[] = {
      {"optipng -o2", o, {"-quiet", "-o2", "-out", "r.png", "p.png"}, false, "depth 8, type 0"},
      {"optipng -o2, two values",
       o,
       {"-quiet", "-o2", "-out", "r.png", "p.png"},
       true,
       "depth 8, type 0"},
      {"convert", c, {"p.png", "r.png"}, false, "depth 8, type 0"},
      {"convert PNG8:", c, {"p.png", "PNG8:r.png"}, false, "depth 8, type 3"},
      {"convert -depth 16",
       c,
       {"p.png", "-depth", "16", "-define", "png:bit-depth=16", "r.png"},
       false,
       "depth 16, type 0"},
      {"convert PNG48:", c, {"p.png", "-depth", "16", "PNG48:r.png"}, false, "depth 16, type 2"},
      {"convert PNG64:", c, {"p.png", "-depth", "16", "PNG64:r.png"}, false, "depth 16, type 6"},
      {"convert -interlace",
       c,
       {"p.png", "-interlace", "PNG", "r.png"},
       false,
       "depth 8, type 0, interlaced"},
      {"convert, two values", c, {"p.png", "r.png"}, true, "depth 1, type 0"},
      {"Pillow L", python, {"-c", pillow, "p.png", "r.png", "L"}, false, "depth 8, type 0"},
      {"Pillow RGB", python, {"-c", pillow, "p.png", "r.png", "RGB"}, false, "depth 8, type 2"},
      {"Pillow RGBA", python, {"-c", pillow, "p.png", "r.png", "RGBA"}, false, "depth 8, type 6"},
      {"Pillow LA", python, {"-c", pillow, "p.png", "r.png", "LA"}, false, "depth 8, type 4"},
  };
  const std::string random = RandomBytes(30000, 17);
  std::string twoValues = RandomBytes(30000, 18);
  // The lowest bit of each random byte picks black or white, the two levels that one bit per pixel
  // can hold exactly.
  for (char& b : twoValues) b = (b & 1) != 0 ? '\xFF' : '\0';
  std::string missing;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    if (k.tool.empty()) {
      missing += std::string(" ") + k.name + ";";
      continue;
    }
    const std::string& bytes = k.twoValues ? twoValues : random;
    Pack(bytes);
    // A picture left by the previous case must not pass for the work of a tool that exits with 0
    // but writes nothing.
    std::filesystem::remove(dir.File("r.png"));
    const TRunResult made = RunTool(k.tool, k.args, dir.Path());
    ASSERT_EQ(made.Status, 0) << made.Out << made.Err;
    EXPECT_EQ(HeaderOf(ReadFile(dir.File("r.png"))), k.header);
    const TRunResult r = Run({"r.png", "back"});
    ASSERT_EQ(r.Status, 0) << r.Out;
    EXPECT_EQ(r.Out, "");
    EXPECT_TRUE(ReadFile(dir.File("back")) == bytes);
  }
  // Skipping comes last, so the cases whose tools are present have already run; the message names
  // the others.
  if (!missing.empty()) GTEST_SKIP() << "not on this machine:" << missing;
}

// One grey, colour or transparent sample per entry, as libpng writes it.
TLibpngImage Picture(std::uint32_t width, std::uint32_t height, int depth, int colorType,
                     const std::vector<std::uint16_t>& samples) {
  TLibpngImage image;
  image.Width = width;
  image.Height = height;
  image.BitDepth = depth;
  image.ColorType = colorType;
  // Counts samples, not pixels: a 2 x 2 RGB picture has 12 samples and so 6 per row. The height
  // must not be zero, and the samples must divide evenly among the rows.
  const std::size_t perRow = samples.size() / height;
  for (std::uint32_t y = 0; y < height; ++y) {
    Bytes row;
    unsigned bits = 0, filled = 0;
    for (std::size_t i = 0; i < perRow; ++i) {
      const std::uint16_t s = samples[y * perRow + i];
      if (depth == 16) {
        // PNG stores 16-bit samples with the high byte first.
        row.insert(row.end(), {static_cast<std::uint8_t>(s >> 8), static_cast<std::uint8_t>(s)});
      } else if (depth == 8) {
        row.push_back(static_cast<std::uint8_t>(s));
      } else {
        // Smaller samples fill a byte from its high end, so {0, 1, 2, 3} at depth 2 becomes binary
        // 00011011, or 0x1B. Each sample must fit the depth, or it would spill into its neighbour.
        // Depths 1, 2 and 4 divide 8, so filled reaches 8 exactly.
        bits = bits << depth | s;
        filled += static_cast<unsigned>(depth);
        if (filled == 8) {
          row.push_back(static_cast<std::uint8_t>(bits));
          bits = filled = 0;
        }
      }
    }
    // A row starts on a byte boundary, so an incomplete last byte is moved up to its high end: {1,
    // 0} at depth 1 gives binary 10, shifted by 6 to 0x80.
    if (filled != 0) row.push_back(static_cast<std::uint8_t>(bits << (8 - filled)));
    image.Rows.push_back(row);
  }
  return image;
}

// The rule for a grey level: red = green = blue, an exact 8-bit level once
// widened to 16 bits as the reader widens every depth, and fully opaque.
// Bytes follow column order; a refusal names the first pixel in that order.
TEST_F(Grey2fileTest, OnlyExactOpaqueGreysAreLevels) {
  struct Case {
    const char* name;
    TLibpngImage image;
    std::string result;  // the bytes written, or the report
    bool refused;
  };
  TLibpngImage keyed = Picture(2, 2, 8, PNG_COLOR_TYPE_GRAY, {7, 7, 9, 9});
  keyed.HasKey = true;
  keyed.Key.gray = 9;
  TLibpngImage indexed = Picture(2, 2, 8, PNG_COLOR_TYPE_PALETTE, {0, 1, 1, 0});
  indexed.Palette = {{3, 3, 3}, {200, 200, 200}, {1, 2, 3}};  // the colour is unused
  TLibpngImage seeThrough = indexed;
  seeThrough.PaletteAlpha = {255, 128};
  TLibpngImage interlaced =
      Picture(4, 3, 8, PNG_COLOR_TYPE_RGB, {1, 1, 1, 2, 2, 2, 3, 3, 3, 4, 4, 5,  //
                                            1, 1, 1, 2, 2, 2, 3, 9, 3, 4, 4, 4,  //
                                            1, 1, 1, 2, 2, 2, 3, 3, 9, 4, 4, 4});
  TLibpngImage rows = interlaced;
  interlaced.Interlaced = true;
  const Case cases[] = {
      {"grey 16, levels", Picture(2, 1, 16, PNG_COLOR_TYPE_GRAY, {0x4242, 0xFFFF}), "\x42\xFF",
       false},
      {"grey 16, between levels", Picture(2, 1, 16, PNG_COLOR_TYPE_GRAY, {0x4242, 0x4243}),
       "ENotGreyLevel : Pixel (1, 0) is not a grey level", true},
      {"grey 1", Picture(2, 1, 1, PNG_COLOR_TYPE_GRAY, {1, 0}), std::string("\xFF\0", 2), false},
      {"grey 2", Picture(2, 2, 2, PNG_COLOR_TYPE_GRAY, {0, 1, 2, 3}),
       std::string("\0\xAA\x55\xFF", 4), false},
      {"grey 4", Picture(2, 1, 4, PNG_COLOR_TYPE_GRAY, {1, 15}), "\x11\xFF", false},
      {"RGB 8", Picture(2, 2, 8, PNG_COLOR_TYPE_RGB, {5, 5, 5, 6, 6, 6, 7, 7, 7, 8, 8, 8}),
       "\x05\x07\x06\x08", false},
      {"RGB 8, a colour", Picture(2, 1, 8, PNG_COLOR_TYPE_RGB, {5, 5, 5, 5, 5, 6}),
       "ENotGreyLevel : Pixel (1, 0) is not a grey level", true},
      {"RGBA 16, opaque",
       Picture(2, 1, 16, PNG_COLOR_TYPE_RGBA, {0x1010, 0x1010, 0x1010, 0xFFFF, 0, 0, 0, 0xFFFF}),
       std::string("\x10\0", 2), false},
      {"RGBA 16, nearly opaque",
       Picture(2, 1, 16, PNG_COLOR_TYPE_RGBA, {0x1010, 0x1010, 0x1010, 0xFFFF, 0, 0, 0, 0xFFFE}),
       "ENotGreyLevel : Pixel (1, 0) is not a grey level", true},
      {"grey alpha 8", Picture(2, 1, 8, PNG_COLOR_TYPE_GRAY_ALPHA, {4, 255, 4, 254}),
       "ENotGreyLevel : Pixel (1, 0) is not a grey level", true},
      {"grey 8, transparent key", keyed, "ENotGreyLevel : Pixel (0, 1) is not a grey level", true},
      {"indexed, colours unused", indexed, std::string("\x03\xC8\xC8\x03", 4), false},
      {"indexed, translucent entry", seeThrough, "ENotGreyLevel : Pixel (0, 1) is not a grey level",
       true},
      {"first colour in column order", rows, "ENotGreyLevel : Pixel (2, 1) is not a grey level",
       true},
      {"first colour in column order, interlaced", interlaced,
       "ENotGreyLevel : Pixel (2, 1) is not a grey level", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WritePicture("g.png", c.image);
    std::filesystem::remove(dir.File("out"));
    const TRunResult r = Run({"g.png", "out"});
    if (c.refused) {
      ExpectReport(r, c.result);
      EXPECT_FALSE(Exists(dir.File("out")));
    } else {
      ASSERT_EQ(r.Status, 0) << r.Out;
      EXPECT_EQ(ReadFile(dir.File("out")), c.result);
    }
  }
}

// Only the shapes file2png makes are read: W x H is the size rule's shape
// for W * H bytes. Any other shape, grey or not, is a resize or a crop of a
// packed picture and is refused before its colours are looked at.
TEST_F(Grey2fileTest, PicturesOfShapesFile2pngNeverMakesAreRefused) {
  struct Case {
    std::uint32_t width;
    std::uint32_t height;
    bool packed;
  };
  const Case cases[] = {
      {1, 1, true},    {2, 1, true},    {1, 2, false},  {3, 2, true},    {2, 3, false},
      {4, 1, false},   {2, 2, true},    {1, 7, true},   {7, 1, false},   {48, 64, true},
      {64, 48, false}, {49, 64, false}, {47, 64, true}, {48, 63, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + " x " + std::to_string(c.height));
    // A colour in the last pixel: the shape is refused first.
    std::vector<std::uint16_t> samples(std::size_t{c.width} * c.height * 3, 9);
    samples.back() = 10;
    WritePicture("g.png", Picture(c.width, c.height, 8, PNG_COLOR_TYPE_RGB, samples));
    std::filesystem::remove(dir.File("out"));
    const TRunResult r = Run({"g.png", "out"});
    if (c.packed) {
      ExpectReport(r, "ENotGreyLevel : Pixel (" + std::to_string(c.width - 1) + ", " +
                          std::to_string(c.height - 1) + ") is not a grey level");
    } else {
      ExpectReport(r, "ENotPackedShape : Picture of " + std::to_string(c.width) + " x " +
                          std::to_string(c.height) + " pixels is not the shape of a packed file");
    }
    EXPECT_FALSE(Exists(dir.File("out")));
  }
  // A packed picture resized by two pixels: still grey, but not packed.
  const std::vector<std::string> convert = OnPath("convert");
  if (convert.empty()) GTEST_SKIP() << "convert is not on this machine";
  Pack(RandomBytes(30000, 21));  // 150 x 200
  ASSERT_EQ(RunTool(convert[0], {"p.png", "-resize", "148x200!", "-colorspace", "Gray", "r.png"},
                    dir.Path())
                .Status,
            0);
  ExpectReport(Run({"r.png", "out"}),
               "ENotPackedShape : Picture of 148 x 200 pixels is not the shape of a packed file");
  EXPECT_FALSE(Exists(dir.File("out")));
}

TEST_F(Grey2fileTest, ARefusedPictureLeavesAnExistingOutputAsItWas) {
  std::vector<std::uint16_t> photo;
  for (std::uint32_t y = 0; y < 64; ++y) {
    for (std::uint32_t x = 0; x < 48; ++x) {
      const auto v = static_cast<std::uint16_t>(x * 4 + y);
      photo.insert(photo.end(), {v, static_cast<std::uint16_t>(x < 20 ? v : 255 - v), v});
    }
  }
  WritePicture("photo.png", Picture(48, 64, 8, PNG_COLOR_TYPE_RGB, photo));
  ASSERT_TRUE(WriteFile(dir.File("out"), "old"));
  ExpectReport(Run({"photo.png", "out"}), "ENotGreyLevel : Pixel (20, 0) is not a grey level");
  EXPECT_EQ(ReadFile(dir.File("out")), "old");
}

TEST_F(Grey2fileTest, ReplacesAnExistingOutputButNeverItsInput) {
  const std::string bytes = RandomBytes(3000, 5);
  Pack(bytes);
  ASSERT_TRUE(WriteFile(dir.File("out"), RandomBytes(10000, 1)));
  ASSERT_EQ(Run({"p.png", "out"}).Status, 0);
  // The old output was longer than the new one, so comparing the whole file also shows that no
  // tail of it remains.
  EXPECT_TRUE(ReadFile(dir.File("out")) == bytes);

  const std::string png = ReadFile(dir.File("p.png"));
  ASSERT_TRUE(MakeLink(dir.File("p.png"), dir.File("link")));
  for (const std::string other : {"p.png", "./p.png", "link"}) {
    // Unlike png2file, which replaces its input when the output names it differently, this program
    // must refuse each such name, whether it is the same spelling, another path or a link.
    ExpectReport(Run({"p.png", other}), "EFCreateError : Unable to create file \"" + other + "\"");
    EXPECT_TRUE(ReadFile(dir.File("p.png")) == png) << other;
  }
}

TEST_F(Grey2fileTest, FailuresOfLoadingAndCreatingAreThoseOfPng2file) {
  std::filesystem::create_directory(dir.File("folder"));
  ASSERT_TRUE(WriteFile(dir.File("text"), "not a picture"));
  Pack("abcd");
  struct Case {
    std::vector<std::string> args;
    std::string report;
  };
  // With no arguments at all the report concerns the input, so loading comes before creating the
  // output. A folder given as input counts as a file that does not exist, and a missing output
  // argument acts as an empty name.
  const Case cases[] = {
      {{}, "ZoImageException : File \"\" does not exist"},
      {{"missing.png", "out"}, "ZoImageException : File \"missing.png\" does not exist"},
      {{"folder", "out"}, "ZoImageException : File \"folder\" does not exist"},
      {{"text", "out"}, "ZoImageException : Wrong image format"},
      {{"p.png"}, "EFCreateError : Unable to create file \"\""},
      {{"p.png", "folder"}, "EFCreateError : Unable to create file \"folder\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.report);
    ExpectReport(Run(c.args), c.report);
    EXPECT_FALSE(Exists(dir.File("out")));
  }
}

}  // namespace
