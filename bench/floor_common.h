// What both floor programs share: whole-file input and output, the size rule,
// the tiled transpose between column order and rows, and the chunk CRC.
// Plain POSIX and zlib only: the floor must not lean on the library it bounds.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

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

// dst[y * dstStride + x] = src[x * height + y] for x < width, y < height:
// column-ordered bytes into rows. Square tiles keep both sides in cache.
constexpr std::size_t kTile = 64;

inline void ColumnsToRows(const std::uint8_t* src, std::size_t width, std::size_t height,
                          std::uint8_t* dst, std::size_t dstStride) {
  for (std::size_t y0 = 0; y0 < height; y0 += kTile) {
    std::size_t y1 = std::min(height, y0 + kTile);
    for (std::size_t x0 = 0; x0 < width; x0 += kTile) {
      std::size_t x1 = std::min(width, x0 + kTile);
      for (std::size_t y = y0; y < y1; ++y) {
        std::uint8_t* row = dst + y * dstStride;
        for (std::size_t x = x0; x < x1; ++x) row[x] = src[x * height + y];
      }
    }
  }
}

// dst[x * height + y] = src[y * srcStride + x]: rows back into column order.
inline void RowsToColumns(const std::uint8_t* src, std::size_t srcStride, std::size_t width,
                          std::size_t height, std::uint8_t* dst) {
  for (std::size_t x0 = 0; x0 < width; x0 += kTile) {
    std::size_t x1 = std::min(width, x0 + kTile);
    for (std::size_t y0 = 0; y0 < height; y0 += kTile) {
      std::size_t y1 = std::min(height, y0 + kTile);
      for (std::size_t x = x0; x < x1; ++x) {
        std::uint8_t* col = dst + x * height;
        for (std::size_t y = y0; y < y1; ++y) col[y] = src[y * srcStride + x];
      }
    }
  }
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
