// CRC-32 and Adler-32 give zlib's values for any length, any alignment and
// any split of the bytes into calls. test_deflate runs them on the fastest
// kernels the processor has, and again (Portable.) on the portable ones.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <random>
#include <vector>

#include "deflate/ZoChecksums.h"

using namespace zoimage;

namespace {

std::vector<std::uint8_t> RandomBytes(std::size_t n, unsigned seed) {
  std::mt19937 random(seed);
  std::vector<std::uint8_t> bytes(n);
  for (std::uint8_t& b : bytes) b = static_cast<std::uint8_t>(random());
  return bytes;
}

std::uint32_t ZlibCRC(std::uint32_t start, const std::uint8_t* p, std::size_t n) {
  return static_cast<std::uint32_t>(crc32(start, p, static_cast<uInt>(n)));
}
std::uint32_t ZlibAdler(std::uint32_t start, const std::uint8_t* p, std::size_t n) {
  return static_cast<std::uint32_t>(adler32(start, p, static_cast<uInt>(n)));
}

TEST(Checksums, EveryLengthAndAlignmentGivesZlibsValues) {
  // All 0xFF bytes push Adler-32's sums to their largest.
  const std::vector<std::uint8_t> random = RandomBytes(70000, 1);
  const std::vector<std::uint8_t> ones(70000, 0xFF);
  std::vector<std::size_t> lengths;
  for (std::size_t n = 0; n <= 200; ++n) lengths.push_back(n);
  for (std::size_t n : {5551u, 5552u, 5553u, 16383u, 16384u, 16385u, 16400u, 65536u, 69990u}) {
    lengths.push_back(n);
  }
  for (const std::vector<std::uint8_t>* data : {&random, &ones}) {
    for (std::size_t offset : {0u, 1u, 7u}) {
      for (std::size_t n : lengths) {
        const std::uint8_t* p = data->data() + offset;
        // The register without inversions is zlib's value inverted at both ends.
        EXPECT_EQ(~CRC32Update(0xFFFFFFFFu, p, n), ZlibCRC(0, p, n)) << n << " bytes at " << offset;
        EXPECT_EQ(~CRC32Update(~0x12345678u, p, n), ZlibCRC(0x12345678u, p, n));
        EXPECT_EQ(Adler32Update(1, p, n), ZlibAdler(1, p, n)) << n << " bytes at " << offset;
        EXPECT_EQ(Adler32Update(0xFFF0FFF0u, p, n), ZlibAdler(0xFFF0FFF0u, p, n));
      }
    }
  }
}

TEST(Checksums, SplitsIntoCallsChangeNothing) {
  const std::vector<std::uint8_t> data = RandomBytes(200000, 2);
  const std::uint32_t crc = ZlibCRC(0, data.data(), data.size());
  const std::uint32_t adler = ZlibAdler(1, data.data(), data.size());
  std::mt19937 random(3);
  for (int round = 0; round < 20; ++round) {
    std::uint32_t c = 0xFFFFFFFFu;
    std::uint32_t a = 1;
    for (std::size_t at = 0; at < data.size();) {
      const std::size_t n = std::min<std::size_t>(random() % 20000, data.size() - at);
      c = CRC32Update(c, data.data() + at, n);
      a = Adler32Update(a, data.data() + at, n);
      at += n;
    }
    EXPECT_EQ(~c, crc);
    EXPECT_EQ(a, adler);
  }
}

TEST(Checksums, CombinedSumsAreTheSumsOfBothParts) {
  // Adler-32 sums near the modulus on either side, and second parts of
  // every size around a multiple of it; CRC-32 parts of every length's
  // bits, from a register of all ones as a chunk's starts.
  const std::vector<std::uint8_t> random = RandomBytes(140000, 4);
  const std::vector<std::uint8_t> ones(140000, 0xFF);
  struct TSplit {
    std::size_t First;
    std::size_t Second;
  };
  const TSplit splits[] = {{0, 0},         {0, 100},   {100, 0},       {1, 1},         {5552, 100},
                           {70000, 65520}, {3, 65521}, {65521, 65522}, {1000, 131042}, {139999, 1}};
  for (const std::vector<std::uint8_t>* data : {&random, &ones}) {
    for (const TSplit& s : splits) {
      const std::uint8_t* p = data->data();
      const std::uint32_t first = ZlibAdler(1, p, s.First);
      const std::uint32_t second = ZlibAdler(1, p + s.First, s.Second);
      EXPECT_EQ(Adler32Combine(first, second, s.Second), ZlibAdler(1, p, s.First + s.Second))
          << s.First << " + " << s.Second << " bytes";
      const std::uint32_t head = CRC32Update(0xFFFFFFFFu, p, s.First);
      EXPECT_EQ(CRC32Combine(head, CRC32Update(0, p + s.First, s.Second), s.Second) ^ 0xFFFFFFFFu,
                ZlibCRC(0, p, s.First + s.Second))
          << s.First << " + " << s.Second << " bytes";
    }
  }
}

}  // namespace
