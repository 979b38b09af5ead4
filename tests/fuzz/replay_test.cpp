// Replays every kept fuzz input through its entry point without libFuzzer,
// and pins what the PNG-aware mutation relies on.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz/FuzzTargets.h"
#include "image/Zoimage.h"
#include "png/PNGcomn.h"
#include "png/ZoReadPNG.h"
#include "runtime/Streams.h"
#include "tools/ZoByteLayout.h"

using namespace zoimage;

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

Bytes ReadBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The raw bytes png2file would write for a PNG, or the failure's message.
std::string Unpack(const Bytes& png) {
  TMemoryStream input;
  input.WriteExactly(png.data(), static_cast<std::int32_t>(png.size()));
  // Writing left the position at the end, and the reader starts where the stream stands.
  input.SetPosition(0);
  TZoMemoryImage image(0, 0);
  TZoReaderPNG reader;
  try {
    image.LoadFromStream(&input, &reader);
  } catch (const Exception& e) {
    // Callers tell a failure from pixels by this "failed" prefix, so keep it in step with the
    // checks below.
    return std::string("failed: ") + e.Message();
  }
  TMemoryStream raw;
  WriteRawBytes(image, raw);
  return std::string(reinterpret_cast<const char*>(raw.Memory()),
                     static_cast<std::size_t>(raw.Size()));
}

class FuzzReplay : public testing::Test {
 protected:
  static void SetUpTestSuite() { zofuzz::StartModules(); }
};

TEST_F(FuzzReplay, EveryKeptInputRunsCleanThroughItsTarget) {
  struct Target {
    const char* folder;
    int (*entry)(const std::uint8_t*, std::size_t);
  };
  const Target targets[] = {{"read", &zofuzz::ReadPng},
                            {"write", &zofuzz::WriteRoundTrip},
                            {"inflate", &zofuzz::InflateAgainstZlib}};
  int replayed = 0;
  for (const Target& t : targets) {
    const fs::path dir = fs::path(ZO_FUZZ_REGRESSIONS_DIR) / t.folder;
    // A target without a kept folder is passed over; the remaining targets still run.
    if (!fs::is_directory(dir)) continue;
    for (const fs::directory_entry& entry : fs::directory_iterator(dir)) {
      SCOPED_TRACE(entry.path().string());
      const Bytes bytes = ReadBytes(entry.path());
      EXPECT_NO_THROW(t.entry(bytes.data(), bytes.size()));
      ++replayed;
    }
  }
  // With nothing replayed the test reports a skip, so an empty corpus does not look like a pass.
  if (replayed == 0) GTEST_SKIP() << "no kept inputs under " << ZO_FUZZ_REGRESSIONS_DIR;
}

TEST_F(FuzzReplay, WriterSeedsLoadAndRoundTrip) {
  for (const auto& [name, png] : zofuzz::WriterSeeds()) {
    SCOPED_TRACE(name);
    // rfind with position 0 tests the start of the text only, so npos means that it does not begin
    // with "failed".
    EXPECT_EQ(Unpack(png).rfind("failed", 0), std::string::npos) << Unpack(png);
    EXPECT_NO_THROW(zofuzz::ReadPng(png.data(), png.size()));
  }
}

// A mutation is only worth running when it gets past the CRC check; the
// rebuilt image data must decode as the original did.
TEST_F(FuzzReplay, MutationsKeepChunksValid) {
  const Bytes original = zofuzz::WriterSeeds().front().second;
  const std::string pixels = Unpack(original);

  Bytes damaged = original;
  // An 8-byte signature, a 25-byte IHDR chunk and PLTE's 8 bytes of length and type put this at
  // offset 141, the 101st palette byte.
  damaged[8 + 25 + 8 + 100] ^= 0x40;  // inside the PLTE data
  EXPECT_EQ(Unpack(damaged), "failed: CRC check failed");
  zofuzz::FixChunkCRCs(damaged.data(), damaged.size());
  // Only the size is compared: the flipped palette bit stays in place, so colours may differ while
  // the image loads again.
  EXPECT_EQ(Unpack(damaged).size(), pixels.size());

  // Changes no byte, so a difference in the pixels could come only from MutatePng's own
  // rebuilding.
  const zofuzz::TMutate same = [](std::uint8_t*, std::size_t size, std::size_t) { return size; };
  for (unsigned int seed : {0u, 1u, 3u, 9u, 18u}) {
    Bytes mutated = original;
    // Leaves 4096 bytes of room for growth; the next line cuts the buffer to the length MutatePng
    // returns.
    mutated.resize(original.size() + 4096);
    mutated.resize(zofuzz::MutatePng(mutated.data(), original.size(), mutated.size(), seed, same));
    EXPECT_TRUE(Unpack(mutated) == pixels) << "seed " << seed;
  }
}

}  // namespace
