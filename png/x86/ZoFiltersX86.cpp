// Unfiltering Average and Paeth lines of 3- and 4-byte pixels with SSE2 and
// SSE4.1. Each pixel depends on the one just reconstructed to its left, so a
// line is still walked pixel by pixel; what the vector registers give is all
// bytes of a pixel at once, and Paeth's choice without a branch.
#include <cstring>

#include "png/ZoFilterKernels.h"
#include "runtime/InstructionSets.h"

#if defined(__x86_64__) || defined(__i386__)
#define ZO_FILTERS_X86 1
#include <immintrin.h>
#endif

namespace zoimage {

#if defined(ZO_FILTERS_X86)

namespace {

#define ZO_SSE41 __attribute__((target("sse4.1")))

// The pixel at p in the low bytes of a register. Pixels of 3 bytes are read
// with a fourth, which belongs to the next pixel; the caller reads the last
// pixel of a line with exactly three (Bytes = 3, Whole = false).
template <unsigned Bytes, bool Whole>
inline __m128i LoadPixel(const std::uint8_t* p) {
  std::uint32_t v = 0;
  std::memcpy(&v, p, Whole ? 4 : Bytes);
  return _mm_cvtsi32_si128(static_cast<int>(v));
}

template <unsigned Bytes>
inline void StorePixel(std::uint8_t* p, __m128i v) {
  const auto bytes = static_cast<std::uint32_t>(_mm_cvtsi128_si32(v));
  std::memcpy(p, &bytes, Bytes);
}

// ---- Average: the floor of (a + b) / 2 is the rounded-up average less the
// bit that rounding added, set where a + b is odd.

template <unsigned Bytes, bool Whole>
inline __m128i AveragePixel(std::uint8_t* line, const std::uint8_t* previous, __m128i a) {
  const __m128i b = LoadPixel<Bytes, Whole>(previous);
  const __m128i x = LoadPixel<Bytes, Whole>(line);
  const __m128i odd = _mm_and_si128(_mm_xor_si128(a, b), _mm_set1_epi8(1));
  a = _mm_add_epi8(x, _mm_sub_epi8(_mm_avg_epu8(a, b), odd));
  StorePixel<Bytes>(line, a);
  return a;
}

template <unsigned Bytes>
void UnfilterAverage(std::uint8_t* line, const std::uint8_t* previous, std::uint64_t length) {
  const std::uint64_t pixels = length / Bytes;
  __m128i a = _mm_setzero_si128();  // no pixel before the first
  std::uint64_t i = 0;
  for (; i + 1 < pixels; ++i)
    a = AveragePixel<Bytes, true>(line + i * Bytes, previous + i * Bytes, a);
  if (i < pixels) AveragePixel<Bytes, Bytes == 4>(line + i * Bytes, previous + i * Bytes, a);
}

// ---- Paeth, in 16-bit lanes: with p = a + b - c, the distances are
// |p - a| = |b - c|, |p - b| = |a - c| and |p - c| = |(b - c) + (a - c)|. The
// predictor is a where its distance is the least of the three, else b where
// its distance is, else c: the format's order of ties.

struct TSSE2 {
  static __m128i Abs(__m128i v) { return _mm_max_epi16(v, _mm_sub_epi16(_mm_setzero_si128(), v)); }
  // mask ? yes : no, mask lanes all ones or all zeros.
  static __m128i Select(__m128i mask, __m128i yes, __m128i no) {
    return _mm_or_si128(_mm_and_si128(mask, yes), _mm_andnot_si128(mask, no));
  }
  static __m128i Widen(__m128i v) { return _mm_unpacklo_epi8(v, _mm_setzero_si128()); }
};

struct TSSE41 {
  ZO_SSE41 static __m128i Abs(__m128i v) { return _mm_abs_epi16(v); }
  ZO_SSE41 static __m128i Select(__m128i mask, __m128i yes, __m128i no) {
    return _mm_blendv_epi8(no, yes, mask);
  }
  ZO_SSE41 static __m128i Widen(__m128i v) { return _mm_cvtepu8_epi16(v); }
};

// One pixel; a and c are the left and upper-left pixels, widened, and become
// this pixel and the one above it.
#define ZO_PAETH_PIXEL(Ops, Bytes, Whole, line, previous, a, c)                 \
  do {                                                                          \
    const __m128i b = Ops::Widen(LoadPixel<Bytes, Whole>(previous));            \
    const __m128i x = Ops::Widen(LoadPixel<Bytes, Whole>(line));                \
    const __m128i bc = _mm_sub_epi16(b, c);                                     \
    const __m128i ac = _mm_sub_epi16(a, c);                                     \
    const __m128i pa = Ops::Abs(bc);                                            \
    const __m128i pb = Ops::Abs(ac);                                            \
    const __m128i pc = Ops::Abs(_mm_add_epi16(bc, ac));                         \
    const __m128i least = _mm_min_epi16(_mm_min_epi16(pa, pb), pc);             \
    const __m128i bOrC = Ops::Select(_mm_cmpeq_epi16(pb, least), b, c);         \
    const __m128i predictor = Ops::Select(_mm_cmpeq_epi16(pa, least), a, bOrC); \
    a = _mm_and_si128(_mm_add_epi16(x, predictor), _mm_set1_epi16(0xFF));       \
    StorePixel<Bytes>(line, _mm_packus_epi16(a, a));                            \
    c = b;                                                                      \
  } while (false)

template <unsigned Bytes>
void UnfilterPaethSSE2(std::uint8_t* line, const std::uint8_t* previous, std::uint64_t length) {
  const std::uint64_t pixels = length / Bytes;
  __m128i a = _mm_setzero_si128();
  __m128i c = _mm_setzero_si128();
  std::uint64_t i = 0;
  for (; i + 1 < pixels; ++i) {
    ZO_PAETH_PIXEL(TSSE2, Bytes, true, line + i * Bytes, previous + i * Bytes, a, c);
  }
  if (i < pixels)
    ZO_PAETH_PIXEL(TSSE2, Bytes, Bytes == 4, line + i * Bytes, previous + i * Bytes, a, c);
}

template <unsigned Bytes>
ZO_SSE41 void UnfilterPaethSSE41(std::uint8_t* line, const std::uint8_t* previous,
                                 std::uint64_t length) {
  const std::uint64_t pixels = length / Bytes;
  __m128i a = _mm_setzero_si128();
  __m128i c = _mm_setzero_si128();
  std::uint64_t i = 0;
  for (; i + 1 < pixels; ++i) {
    ZO_PAETH_PIXEL(TSSE41, Bytes, true, line + i * Bytes, previous + i * Bytes, a, c);
  }
  if (i < pixels)
    ZO_PAETH_PIXEL(TSSE41, Bytes, Bytes == 4, line + i * Bytes, previous + i * Bytes, a, c);
}

#undef ZO_PAETH_PIXEL

}  // namespace

TUnfilterKernels ProcessorUnfilterKernels(TFilterPath most) {
  TUnfilterKernels k;
  if (most == TFilterPath::Portable || !InstructionSetUsable(TInstructionSet::SSE2)) return k;
  const bool sse41 = most == TFilterPath::Best && InstructionSetUsable(TInstructionSet::SSE41);
  k.Average3 = &UnfilterAverage<3>;
  k.Average4 = &UnfilterAverage<4>;
  k.Paeth3 = sse41 ? &UnfilterPaethSSE41<3> : &UnfilterPaethSSE2<3>;
  k.Paeth4 = sse41 ? &UnfilterPaethSSE41<4> : &UnfilterPaethSSE2<4>;
  return k;
}

#else

TUnfilterKernels ProcessorUnfilterKernels(TFilterPath /*most*/) { return {}; }

#endif

}  // namespace zoimage
