// The checksum kernels on x86: CRC-32 by carry-less multiplication
// (PCLMULQDQ), Adler-32 sixteen bytes a step (SSSE3); each compiled for its
// instructions alone and chosen only where the processor has them.
#include "deflate/ZoChecksumKernels.h"
#include "runtime/InstructionSets.h"

#if defined(ZO_CHECKSUMS_X86)

#include <immintrin.h>

#include <algorithm>
#include <cstdint>

namespace zoimage {

namespace {

// ---- CRC-32 by folding
//
// The data, 16 bytes to a register, are a polynomial whose first bit is its
// highest term. A register that stands d bits before a later one is moved onto
// it by multiplying its two 64-bit halves by x^(d+64) and x^d modulo the CRC
// polynomial and adding the products in; what is left at the end is one
// register congruent to all the data, whose CRC is then taken by table.

// x^n modulo the CRC polynomial, bit i holding the term x^i.
constexpr std::uint32_t XPowerMod(unsigned n) {
  std::uint32_t r = 1;
  for (unsigned i = 0; i < n; ++i) r = (r & 0x80000000u) ? (r << 1) ^ 0x04C11DB7u : r << 1;
  return r;
}

// The multiplier by x^n of a 64-bit half in the data's bit order. A product
// of two such halves comes out one term short (x^-1), so the multiplier is
// x^(n-1); its terms stand from the top bit down.
constexpr std::uint64_t FoldFactor(unsigned n) {
  const std::uint32_t k = XPowerMod(n - 1);
  std::uint64_t r = 0;
  for (unsigned i = 0; i < 32; ++i) {
    if ((k >> i) & 1) r |= std::uint64_t{1} << (63 - i);
  }
  return r;
}

constexpr std::uint64_t Fold512Low = FoldFactor(512 + 64);
constexpr std::uint64_t Fold512High = FoldFactor(512);
constexpr std::uint64_t Fold128Low = FoldFactor(128 + 64);
constexpr std::uint64_t Fold128High = FoldFactor(128);

__attribute__((target("pclmul,sse2"))) inline __m128i Fold(__m128i x, __m128i factors,
                                                           __m128i next) {
  const __m128i low = _mm_clmulepi64_si128(x, factors, 0x00);
  const __m128i high = _mm_clmulepi64_si128(x, factors, 0x11);
  return _mm_xor_si128(_mm_xor_si128(low, high), next);
}

__attribute__((target("pclmul,sse2"))) inline __m128i Load(const std::uint8_t *p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
}

// n >= 64.
__attribute__((target("pclmul,sse2"))) std::uint32_t CRC32Folding(std::uint32_t crc,
                                                                  const std::uint8_t *p,
                                                                  std::size_t n) {
  // The register's start value joins the first four bytes.
  __m128i x0 = _mm_xor_si128(Load(p), _mm_cvtsi32_si128(static_cast<int>(crc)));
  __m128i x1 = Load(p + 16);
  __m128i x2 = Load(p + 32);
  __m128i x3 = Load(p + 48);
  p += 64;
  n -= 64;
  const __m128i by512 =
      _mm_set_epi64x(static_cast<long long>(Fold512High), static_cast<long long>(Fold512Low));
  for (; n >= 64; n -= 64, p += 64) {
    x0 = Fold(x0, by512, Load(p));
    x1 = Fold(x1, by512, Load(p + 16));
    x2 = Fold(x2, by512, Load(p + 32));
    x3 = Fold(x3, by512, Load(p + 48));
  }
  const __m128i by128 =
      _mm_set_epi64x(static_cast<long long>(Fold128High), static_cast<long long>(Fold128Low));
  __m128i x = Fold(Fold(Fold(x0, by128, x1), by128, x2), by128, x3);
  for (; n >= 16; n -= 16, p += 16) x = Fold(x, by128, Load(p));
  alignas(16) std::uint8_t rest[16];
  _mm_store_si128(reinterpret_cast<__m128i *>(rest), x);
  return CRC32Portable(CRC32Portable(0, rest, sizeof rest), p, n);
}

// ---- Adler-32, 16 bytes a step
//
// Over m steps of 16 bytes x_k: a grows by the sum of all bytes, b by
// 16 m a + 16 (sum over k of the bytes before step k) + the bytes weighted
// 16 down to 1 within each step.

// Steps per run: the lanes of the running sums stay within 32 bits.
constexpr std::size_t AdlerSteps = 1024;

__attribute__((target("ssse3"))) std::uint64_t LaneSum(__m128i v) {
  alignas(16) std::uint32_t lanes[4];
  _mm_store_si128(reinterpret_cast<__m128i *>(lanes), v);
  return std::uint64_t{lanes[0]} + lanes[1] + lanes[2] + lanes[3];
}

__attribute__((target("ssse3"))) std::uint32_t Adler32Steps(std::uint32_t adler,
                                                            const std::uint8_t *p, std::size_t n) {
  std::uint64_t a = adler & 0xFFFF;
  std::uint64_t b = adler >> 16;
  const __m128i weights = _mm_setr_epi8(16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1);
  const __m128i ones = _mm_set1_epi16(1);
  const __m128i zero = _mm_setzero_si128();
  while (n >= 16) {
    const std::size_t steps = std::min(n / 16, AdlerSteps);
    __m128i sums = zero;
    __m128i before = zero;
    __m128i weighted = zero;
    for (std::size_t k = 0; k < steps; ++k, p += 16) {
      const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
      before = _mm_add_epi32(before, sums);
      sums = _mm_add_epi32(sums, _mm_sad_epu8(x, zero));
      weighted = _mm_add_epi32(weighted, _mm_madd_epi16(_mm_maddubs_epi16(x, weights), ones));
    }
    n -= steps * 16;
    b = (b + 16 * steps * a + 16 * LaneSum(before) + LaneSum(weighted)) % AdlerBase;
    a = (a + LaneSum(sums)) % AdlerBase;
  }
  return Adler32Portable(static_cast<std::uint32_t>(b << 16 | a), p, n);
}

}  // namespace

TChecksumKernel ChooseCRC32X86() {
  // Every processor with PCLMUL has SSE4.1: the switch's step for it.
  if (InstructionSetUsable(TInstructionSet::SSE41) && __builtin_cpu_supports("pclmul")) {
    return &CRC32Folding;
  }
  return nullptr;
}

TChecksumKernel ChooseAdler32X86() {
  if (InstructionSetUsable(TInstructionSet::SSSE3)) return &Adler32Steps;
  return nullptr;
}

}  // namespace zoimage

#endif
