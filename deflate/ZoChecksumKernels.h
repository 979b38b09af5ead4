// The checksum kernels behind CRC32Update and Adler32Update: the portable
// ones, and the per-instruction-set ones in x86/, which the dispatch of
// ZoChecksums.cpp chooses between once.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zoimage {

using TChecksumKernel = std::uint32_t (*)(std::uint32_t, const std::uint8_t *, std::size_t);

// The modulus of Adler-32's two sums.
inline constexpr std::uint32_t AdlerBase = 65521;

// CRC-32 eight bytes a step by tables; Adler-32 byte by byte, with the
// modulo taken as rarely as the sums allow. Any length.
std::uint32_t CRC32Portable(std::uint32_t crc, const std::uint8_t *p, std::size_t n);
std::uint32_t Adler32Portable(std::uint32_t adler, const std::uint8_t *p, std::size_t n);

#if defined(__x86_64__) || defined(__i386__)
#define ZO_CHECKSUMS_X86 1
// The x86 kernels this processor runs, or null when it has not the
// instructions they need.
TChecksumKernel ChooseCRC32X86();
TChecksumKernel ChooseAdler32X86();
#endif

}  // namespace zoimage
