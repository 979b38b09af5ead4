// Every file of the PNG conformance suite: valid files decode as libpng
// decodes them, broken ones (named x...) fail as the reader's rules predict.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "tests/png/reader_support.h"

namespace reader_test {
namespace {

namespace fs = std::filesystem;

fs::path Suite() { return testkit::SharedData("pngsuite"); }

class ReaderSuite : public ReaderTest {
 protected:
  // A skip here keeps the test body from running, so Files never opens a missing directory, which
  // would throw.
  void SetUp() override {
    if (testkit::SharedDataAbsent(Suite())) GTEST_SKIP() << "no suite at " << Suite();
  }

  static std::vector<fs::path> Files(bool broken) {
    std::vector<fs::path> files;
    for (const fs::directory_entry& e : fs::directory_iterator(Suite())) {
      const std::string name = e.path().filename().string();
      if (e.path().extension() != ".png") continue;
      // Equality of the two flags picks the side: xs1n0g01.png is kept only when broken is true, a
      // name without the leading x only when it is false.
      if ((name[0] == 'x') == broken) files.push_back(e.path());
    }
    // Directory iteration has no specified order; sorting keeps checks and messages in the same
    // order from run to run.
    std::sort(files.begin(), files.end());
    return files;
  }

  // Binary mode matters where text mode would translate line ends, as the PNG signature itself
  // holds CR LF. A file that cannot be opened gives empty Bytes, not an error.
  static Bytes Load(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
};

TEST_F(ReaderSuite, ValidFilesDecodeAsLibpngDecodesThem) {
  const std::vector<fs::path> files = Files(false);
  // With no files the loop would check nothing and the test would still pass.
  ASSERT_FALSE(files.empty());
  for (const fs::path& path : files) {
    SCOPED_TRACE(path.filename().string());
    const Bytes file = Load(path);
    TLibpngDecoded expected;
    ASSERT_TRUE(DecodeExpanded(file, &expected));

    TZoMemoryImage colours(0, 0);
    colours.SetUsesPalette(false);
    ASSERT_EQ(ReadFailure(file, colours), NoFailure);
    EXPECT_EQ(colours.Width(), static_cast<std::int32_t>(expected.Width));
    EXPECT_EQ(colours.Height(), static_cast<std::int32_t>(expected.Height));
    EXPECT_EQ(ImageColors(colours), expected.Colors);

    // SetUsesPalette is not called here, so this half relies on a new image using a palette by
    // default.
    TZoMemoryImage indexed(0, 0);
    ASSERT_EQ(ReadFailure(file, indexed), NoFailure);
    if (expected.ColorType == PNG_COLOR_TYPE_PALETTE) {
      EXPECT_EQ(ImageIndices(indexed), expected.Indices);
      EXPECT_EQ(PaletteColors(*indexed.Palette()), expected.Palette);
    } else {
      // Without a palette in the file, indices depend on the order in which pixels are decoded,
      // hence the interlace flag: in a 4 x 2 image Adam7 reaches (2,0) in pass 4, before (1,0) in
      // pass 6.
      const TNumbered numbered = NumberInDecodingOrder(expected.Colors, expected.Width,
                                                       expected.Height, expected.Interlaced);
      EXPECT_EQ(ImageIndices(indexed), numbered.Indices);
      EXPECT_EQ(PaletteColors(*indexed.Palette()), numbered.Palette);
    }
  }
}

TEST_F(ReaderSuite, BrokenFilesFailAsPredicted) {
  const std::map<std::string, TFailure> expected = {
      // Signature damaged: byte 1, 2, 4 or 7 changed, CR LF or LF mangled.
      {"xs1n0g01.png", WrongFormat},
      {"xs2n0g01.png", WrongFormat},
      {"xs4n0g01.png", WrongFormat},
      {"xs7n0g01.png", WrongFormat},
      {"xcrn0g04.png", WrongFormat},
      {"xlfn0g04.png", WrongFormat},
      // The header's CRC is wrong: the format check consumes the failure.
      {"xhdn0g08.png", WrongFormat},
      // Colour types 1 and 9, bit depths 0, 3 and 99.
      {"xc1n0g08.png", PNGFailure("Unsupported bit depth 8 for color type 1")},
      {"xc9n2c08.png", PNGFailure("Unsupported bit depth 8 for color type 9")},
      {"xd0n2c08.png", PNGFailure("Unsupported bit depth 0 for color type 2")},
      {"xd3n2c08.png", PNGFailure("Unsupported bit depth 3 for color type 2")},
      {"xd9n2c08.png", PNGFailure("Unsupported bit depth 99 for color type 2")},
      // An IDAT with a wrong CRC; no IDAT at all.
      {"xcsn0g01.png", PNGFailure("CRC check failed")},
      {"xdtn0g01.png", ZlibFailure("buffer error")},
  };
  std::vector<std::string> seen;
  for (const fs::path& path : Files(true)) {
    const std::string name = path.filename().string();
    seen.push_back(name);
    const auto it = expected.find(name);
    // Must stop the test, not just record a failure, since it->second is read below. A broken file
    // added to the suite therefore needs an entry in the map.
    ASSERT_NE(it, expected.end()) << name << " has no predicted failure";
    const Bytes file = Load(path);
    for (bool palette : {true, false}) {
      EXPECT_EQ(ReadFailure(file, palette), it->second) << name;
    }
  }
  // Each name seen is distinct and was found in the map, so equal counts mean equal sets; one
  // absent file gives 13 against 14.
  EXPECT_EQ(seen.size(), expected.size()) << "predicted files missing from the suite";
}

}  // namespace
}  // namespace reader_test
