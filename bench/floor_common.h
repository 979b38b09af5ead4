// What both floor programs share: whole-file input and output, the size rule,
// the tiled transpose between column order and rows, and the chunk CRC.
// Plain POSIX and zlib only: the floor must not lean on the library it bounds.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>
#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace floorbench {

[[noreturn]] inline void Die(const char* what, const char* detail) {
  std::fprintf(stderr, "%s: %s\n", what, detail);
  std::exit(1);
}

// Uninitialised on purpose: every byte is overwritten, and zeroing would be a
// pass over memory that no packer needs.
using Bytes = std::unique_ptr<std::uint8_t[]>;
inline Bytes NewBytes(std::size_t n) { return Bytes(new std::uint8_t[n > 0 ? n : 1]); }

struct WholeFile {
  Bytes data;
  std::size_t size = 0;
};

inline WholeFile ReadWhole(const char* path) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) Die(path, std::strerror(errno));
  struct stat st;
  if (fstat(fd, &st) != 0) Die(path, std::strerror(errno));
  WholeFile f;
  f.size = static_cast<std::size_t>(st.st_size);
  f.data = NewBytes(f.size);
  std::size_t done = 0;
  while (done < f.size) {
    ssize_t got = read(fd, f.data.get() + done, f.size - done);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) Die(path, got < 0 ? std::strerror(errno) : "file shrank while read");
    done += static_cast<std::size_t>(got);
  }
  close(fd);
  return f;
}

inline void WriteWhole(const char* path, const std::uint8_t* data, std::size_t size) {
  int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) Die(path, std::strerror(errno));
  std::size_t done = 0;
  while (done < size) {
    ssize_t put = write(fd, data + done, size - done);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) Die(path, put < 0 ? std::strerror(errno) : "short write");
    done += static_cast<std::size_t>(put);
  }
  if (close(fd) != 0) Die(path, std::strerror(errno));
}

// Width: the largest divisor of n that is at most round(sqrt n) + 1 (that
// limit itself for n = 0); height: n / width.
struct Size {
  std::uint32_t width;
  std::uint32_t height;
};

inline Size SizeFor(std::uint64_t n) {
  std::uint64_t limit =
      static_cast<std::uint64_t>(std::llround(std::sqrt(static_cast<double>(n)))) + 1;
  if (n == 0) return {static_cast<std::uint32_t>(limit), 0};
  std::uint64_t w = std::min(limit, n);
  while (n % w != 0) --w;
  return {static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(n / w)};
}

// dst[c * dstStride + r] = src[r * srcStride + c] for r < rows, c < cols.
// 64 x 64 tiles keep both sides in cache; inside them 16 x 16 blocks go
// through SSE2 registers, the ragged edges byte by byte.
inline void TransposeEdge(const std::uint8_t* src, std::size_t srcStride, std::size_t r0,
                          std::size_t r1, std::size_t c0, std::size_t c1, std::uint8_t* dst,
                          std::size_t dstStride) {
  for (std::size_t c = c0; c < c1; ++c)
    for (std::size_t r = r0; r < r1; ++r) dst[c * dstStride + r] = src[r * srcStride + c];
}

#ifdef __SSE2__
// The four unpack stages double the run of one column's bytes each time:
// 2 rows (16-bit lanes), 4 (32-bit), 8 (64-bit), 16 (the whole register).
inline void Transpose16x16(const std::uint8_t* src, std::size_t srcStride, std::uint8_t* dst,
                           std::size_t dstStride) {
  __m128i r[16], s1[8][2], s2[4][4], s3[2][8];
  for (int i = 0; i < 16; ++i)
    r[i] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i * srcStride));
  for (int k = 0; k < 8; ++k) {
    s1[k][0] = _mm_unpacklo_epi8(r[2 * k], r[2 * k + 1]);
    s1[k][1] = _mm_unpackhi_epi8(r[2 * k], r[2 * k + 1]);
  }
  for (int m = 0; m < 4; ++m)
    for (int h = 0; h < 2; ++h) {
      s2[m][2 * h] = _mm_unpacklo_epi16(s1[2 * m][h], s1[2 * m + 1][h]);
      s2[m][2 * h + 1] = _mm_unpackhi_epi16(s1[2 * m][h], s1[2 * m + 1][h]);
    }
  for (int p = 0; p < 2; ++p)
    for (int q = 0; q < 4; ++q) {
      s3[p][2 * q] = _mm_unpacklo_epi32(s2[2 * p][q], s2[2 * p + 1][q]);
      s3[p][2 * q + 1] = _mm_unpackhi_epi32(s2[2 * p][q], s2[2 * p + 1][q]);
    }
  for (int o = 0; o < 8; ++o) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + (2 * o) * dstStride),
                     _mm_unpacklo_epi64(s3[0][o], s3[1][o]));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + (2 * o + 1) * dstStride),
                     _mm_unpackhi_epi64(s3[0][o], s3[1][o]));
  }
}
constexpr std::size_t kBlock = 16;
#else
constexpr std::size_t kBlock = 0;
#endif

inline void Transpose(const std::uint8_t* src, std::size_t srcStride, std::size_t rows,
                      std::size_t cols, std::uint8_t* dst, std::size_t dstStride) {
  constexpr std::size_t kTile = 64;
  for (std::size_t r0 = 0; r0 < rows; r0 += kTile) {
    const std::size_t r1 = std::min(rows, r0 + kTile);
    for (std::size_t c0 = 0; c0 < cols; c0 += kTile) {
      const std::size_t c1 = std::min(cols, c0 + kTile);
      std::size_t r = r0;
#ifdef __SSE2__
      for (; r + kBlock <= r1; r += kBlock) {
        std::size_t c = c0;
        for (; c + kBlock <= c1; c += kBlock)
          Transpose16x16(src + r * srcStride + c, srcStride, dst + c * dstStride + r, dstStride);
        TransposeEdge(src, srcStride, r, r + kBlock, c, c1, dst, dstStride);
      }
#endif
      TransposeEdge(src, srcStride, r, r1, c0, c1, dst, dstStride);
    }
  }
}

// Column-ordered bytes (byte x * height + y is pixel (x, y)) into rows of
// dstStride bytes, and back.
inline void ColumnsToRows(const std::uint8_t* src, std::size_t width, std::size_t height,
                          std::uint8_t* dst, std::size_t dstStride) {
  Transpose(src, height, width, height, dst, dstStride);
}

inline void RowsToColumns(const std::uint8_t* src, std::size_t srcStride, std::size_t width,
                          std::size_t height, std::uint8_t* dst) {
  Transpose(src, srcStride, height, width, dst, height);
}

inline void PutU32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}

inline std::uint32_t GetU32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         std::uint32_t{p[3]};
}

// CRC-32 over a chunk's type and data, which lie next to each other.
inline std::uint32_t ChunkCrc(const std::uint8_t* type, std::size_t dataLength) {
  uLong crc = crc32(0L, Z_NULL, 0);
  const std::uint8_t* p = type;
  std::size_t left = dataLength + 4;
  while (left > 0) {
    uInt n = static_cast<uInt>(std::min<std::size_t>(left, 1u << 30));
    crc = crc32(crc, p, n);
    p += n;
    left -= n;
  }
  return static_cast<std::uint32_t>(crc);
}

inline constexpr std::uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

}  // namespace floorbench
