// libpng as the independent decoder that the read target compares ours with.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace zofuzz {

struct TLibpngImage {
  std::uint32_t Width = 0;
  std::uint32_t Height = 0;
  std::uint8_t BitDepth = 0;
  std::uint8_t ColorType = 0;
  // Row-major: red, green, blue, alpha of 16 bits each, samples expanded by
  // bit replication, no gamma; for indexed files the raw palette indices.
  std::vector<std::uint16_t> Rgba;
  std::vector<std::uint8_t> Indices;
};

// False when libpng refuses the file.
bool DecodeWithLibpng(const std::uint8_t* data, std::size_t size, TLibpngImage& image);

}  // namespace zofuzz
