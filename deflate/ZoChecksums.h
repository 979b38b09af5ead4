// The checksums of zlib streams and PNG files: CRC-32 (over each PNG chunk)
// and Adler-32 (over a zlib stream's data), each on the fastest instructions
// the processor has, chosen at run time; the portable kernels give the same
// values.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace zoimage {

// The one-byte step of the CRC-32 register: entry n is n shifted through
// eight bits of the polynomial 0xEDB88320.
constexpr std::array<std::uint32_t, 256> CRC32ByteTable() {
  std::array<std::uint32_t, 256> table{};
  for (std::uint32_t n = 0; n < 256; ++n) {
    std::uint32_t c = n;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
    table[n] = c;
  }
  return table;
}

// Folds count bytes into the CRC-32 register crc (polynomial 0xEDB88320, bits
// in reflected order), without inverting at either end.
std::uint32_t CRC32Update(std::uint32_t crc, const void *bytes, std::size_t count);

// The CRC-32 register after two parts one after the other, from the
// register after the first (from any start) and the second's from 0, and
// the second's length: parts summed on threads are joined in order.
std::uint32_t CRC32Combine(std::uint32_t first, std::uint32_t second, std::uint64_t secondLength);

// The Adler-32 sum adler carried over count more bytes; 1 starts a stream.
std::uint32_t Adler32Update(std::uint32_t adler, const void *bytes, std::size_t count);
// The Adler-32 of two parts one after the other, from the sums of each
// (started at 1) and the second's length.
std::uint32_t Adler32Combine(std::uint32_t first, std::uint32_t second, std::uint64_t secondLength);

}  // namespace zoimage
