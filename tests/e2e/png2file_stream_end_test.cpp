// png2file on PNGs whose zlib stream is damaged at its end: the checksum
// flipped, cut or missing is a broken file, whatever the picture's shape.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "kit/PngFiles.h"
#include "support/Report.h"
#include "support/Support.h"

namespace {

const std::string File2png = ZO_FILE2PNG;
const std::string Png2file = ZO_PNG2FILE;

// The PNG with the data of its one IDAT chunk changed by damage, the CRC
// made right again.
template <class Damage>
std::string WithImageData(const std::string& png, Damage damage) {
  const std::size_t at = png.find("IDAT") - 4;
  const std::uint32_t length = testkit::Big32(reinterpret_cast<const std::uint8_t*>(&png[at]));
  std::string data = png.substr(at + 8, length);
  damage(data);
  const std::string chunk =
      testkit::TPngBuilder().NoSignature().Chunk("IDAT", testkit::ToBytes(data)).Text();
  return png.substr(0, at) + chunk + png.substr(at + testkit::ChunkFrame + length);
}

TEST(Png2fileStreamEnd, ADamagedChecksumFailsWithoutOutput) {
  const struct {
    const char* Name;
    void (*Damage)(std::string&);
    const char* Report;
  } damages[] = {
      {"flipped", [](std::string& d) { d.back() ^= 0x20; }, "Edecompressionerror : data error"},
      {"cut in half", [](std::string& d) { d.resize(d.size() - 2); },
       "Edecompressionerror : buffer error"},
      {"missing", [](std::string& d) { d.resize(d.size() - 4); },
       "Edecompressionerror : buffer error"},
  };
  TempDir dir;
  // 2 x 1, 64 x 64, 100 x 100 and 1 x 3001 pictures.
  for (std::size_t n : {2u, 4096u, 10000u, 3001u}) {
    const std::string bytes = RandomBytes(n, static_cast<unsigned>(n));
    ASSERT_TRUE(WriteFile(dir.File("in"), bytes));
    ASSERT_EQ(RunTool(File2png, {"in", "p.png"}, dir.Path()).Status, 0);
    const std::string png = ReadFile(dir.File("p.png"));
    for (const auto& d : damages) {
      SCOPED_TRACE(std::string(d.Name) + ", " + std::to_string(n) + " bytes");
      ASSERT_TRUE(WriteFile(dir.File("bad.png"), WithImageData(png, d.Damage)));
      ExpectReport(RunTool(Png2file, {"bad.png", "out"}, dir.Path()), d.Report);
      EXPECT_FALSE(Exists(dir.File("out")));
    }
    // Bytes after the end of the zlib stream are not looked at.
    ASSERT_TRUE(
        WriteFile(dir.File("extra.png"), WithImageData(png, [](std::string& d) { d += "tail"; })));
    const TRunResult r = RunTool(Png2file, {"extra.png", "back"}, dir.Path());
    EXPECT_EQ(r.Status, 0) << r.Out;
    EXPECT_TRUE(ReadFile(dir.File("back")) == bytes) << n << " bytes";
  }
}

}  // namespace
