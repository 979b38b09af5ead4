// CRC-32 and Adler-32: the portable kernels, and the dispatch that takes the
// fastest kernel the processor runs (x86/) once, within the instruction-set
// switch (runtime/InstructionSets.h).
#include "deflate/ZoChecksums.h"

#include <algorithm>
#include <array>

#include "deflate/ZoChecksumKernels.h"

namespace zoimage {

namespace {

// ---- CRC-32, portable

using TCRCTables = std::array<std::array<std::uint32_t, 256>, 8>;

// Table k advances a byte that lies k bytes before the end of an 8-byte step.
constexpr TCRCTables MakeCRCTables() {
  TCRCTables t{};
  t[0] = CRC32ByteTable();
  for (std::size_t k = 1; k < 8; ++k) {
    for (std::uint32_t n = 0; n < 256; ++n) t[k][n] = (t[k - 1][n] >> 8) ^ t[0][t[k - 1][n] & 0xFF];
  }
  return t;
}

constexpr TCRCTables CRCTables = MakeCRCTables();

// ---- Adler-32, portable

// The most bytes whose sums cannot overflow 32 bits before the modulo.
constexpr std::size_t AdlerRun = 5552;

// ---- The dispatch

TChecksumKernel ChooseCRC32() {
#if defined(ZO_CHECKSUMS_X86)
  if (const TChecksumKernel fast = ChooseCRC32X86()) return fast;
#endif
  return &CRC32Portable;
}

TChecksumKernel ChooseAdler32() {
#if defined(ZO_CHECKSUMS_X86)
  if (const TChecksumKernel fast = ChooseAdler32X86()) return fast;
#endif
  return &Adler32Portable;
}

// Shorter runs go the portable way: setting up costs more than it saves.
constexpr std::size_t ShortRun = 64;

}  // namespace

std::uint32_t CRC32Portable(std::uint32_t crc, const std::uint8_t *p, std::size_t n) {
  const auto &t = CRCTables;
  for (; n >= 8; n -= 8, p += 8) {
    crc ^= std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
           std::uint32_t{p[3]} << 24;
    crc = t[7][crc & 0xFF] ^ t[6][(crc >> 8) & 0xFF] ^ t[5][(crc >> 16) & 0xFF] ^ t[4][crc >> 24] ^
          t[3][p[4]] ^ t[2][p[5]] ^ t[1][p[6]] ^ t[0][p[7]];
  }
  for (; n > 0; --n, ++p) crc = t[0][(crc ^ *p) & 0xFF] ^ (crc >> 8);
  return crc;
}

std::uint32_t Adler32Portable(std::uint32_t adler, const std::uint8_t *p, std::size_t n) {
  std::uint32_t a = adler & 0xFFFF;
  std::uint32_t b = adler >> 16;
  while (n > 0) {
    const std::size_t run = std::min(n, AdlerRun);
    n -= run;
    for (std::size_t i = 0; i < run; ++i) {
      a += p[i];
      b += a;
    }
    p += run;
    a %= AdlerBase;
    b %= AdlerBase;
  }
  return b << 16 | a;
}

std::uint32_t CRC32Update(std::uint32_t crc, const void *bytes, std::size_t count) {
  static const TChecksumKernel fast = ChooseCRC32();
  const auto *p = static_cast<const std::uint8_t *>(bytes);
  return count < ShortRun ? CRC32Portable(crc, p, count) : fast(crc, p, count);
}

std::uint32_t Adler32Update(std::uint32_t adler, const void *bytes, std::size_t count) {
  static const TChecksumKernel fast = ChooseAdler32();
  const auto *p = static_cast<const std::uint8_t *>(bytes);
  return count < ShortRun ? Adler32Portable(adler, p, count) : fast(adler, p, count);
}

namespace {

// The product of two polynomials over GF(2) modulo CRC-32's, in the
// register's reflected order (bit 31 is x^0).
std::uint32_t MultiplyModP(std::uint32_t a, std::uint32_t b) {
  std::uint32_t product = 0;
  for (std::uint32_t bit = std::uint32_t{1} << 31; bit != 0; bit >>= 1) {
    if ((a & bit) != 0) product ^= b;
    b = (b & 1) != 0 ? (b >> 1) ^ 0xEDB88320u : b >> 1;
  }
  return product;
}

}  // namespace

std::uint32_t CRC32Combine(std::uint32_t first, std::uint32_t second, std::uint64_t secondLength) {
  // The register after secondLength zero bytes is first times
  // x^(8 secondLength); the second part's own register adds to it.
  std::uint32_t power = std::uint32_t{1} << 23;  // x^8
  for (std::uint64_t count = secondLength; count != 0; count >>= 1) {
    if ((count & 1) != 0) first = MultiplyModP(first, power);
    power = MultiplyModP(power, power);
  }
  return first ^ second;
}

std::uint32_t Adler32Combine(std::uint32_t first, std::uint32_t second,
                             std::uint64_t secondLength) {
  // Behind the first part, every byte of the second adds the first part's
  // byte sum (its a - 1) to b once more.
  const std::uint64_t n = secondLength % AdlerBase;
  const std::uint64_t firstA = first & 0xFFFF;
  const std::uint64_t a = (firstA + (second & 0xFFFF) + AdlerBase - 1) % AdlerBase;
  const std::uint64_t b =
      ((first >> 16) + (second >> 16) + n * (firstA + AdlerBase - 1)) % AdlerBase;
  return static_cast<std::uint32_t>(b << 16 | a);
}

}  // namespace zoimage
