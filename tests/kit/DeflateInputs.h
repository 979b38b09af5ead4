// Inputs for the deflate tests: byte strings shaped to take zlib's parse and
// block coder down their different paths, and scanlines crafted so that
// zlib's output depends on where its deflate calls end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace testkit {

enum class TShape {
  Random,    // uniform over parameter byte values (256 when 0)
  Text,      // words of a small C-like vocabulary, now and then a letter between
  Mixed,     // stretches of noise, of a few letters and of copies from a window back
  Runs,      // runs of four byte values, up to 600 long
  Periodic,  // a random block repeated at parameter (ZlibMaxDistance when 0), now and then
             // disturbed
  Zeros,
  Geometric,  // value k parameter % as likely as k - 1 (50 when 0): deep trees
  FarCopies,  // short copies from anywhere in the window, between a few random bytes
  Halves,     // 5,000 bytes of noise and 5,000 of a slow ramp, in turn
};

const char* ShapeName(TShape shape);

// length bytes of shape from seed.
std::vector<std::uint8_t> Shaped(TShape shape, std::size_t length, std::uint32_t seed,
                                 std::size_t parameter = 0);

// Scanlines of width bytes behind filter-type bytes 0, height of them, random
// but where each slide k of slides comes due (loop top
// T = k * DeflateWindowSize + ZlibMaxDistance): there a 200-byte match from
// rows further up ends, and the 20 bytes at T repeat those at
// T - ZlibMaxDistance, the only earlier position in the window with T's hash.
// So zlib keeps that candidate when the feeding leaves a full lookahead at T,
// and loses it when a deflate call ends short of it. T must not fall on a
// filter-type byte.
std::vector<std::uint8_t> SlideScanlines(std::size_t width, std::size_t height,
                                         const std::vector<int>& slides, std::uint32_t seed);

}  // namespace testkit
