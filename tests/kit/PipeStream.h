// A stream that cannot seek or tell its size and hands out at most Piece
// bytes per read, like a pipe.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "runtime/Streams.h"

using namespace zoimage;

namespace testkit {

class TPipeStream : public TStream {
 public:
  explicit TPipeStream(std::vector<std::uint8_t> bytes, std::int32_t piece = 1 << 30)
      : FBytes(std::move(bytes)), FPiece(piece) {}
  TPipeStream(const std::uint8_t* data, std::size_t size, std::int32_t piece = 1 << 30)
      : TPipeStream(std::vector<std::uint8_t>(data, data + size), piece) {}

  std::int32_t Read(void* buffer, std::int32_t count) override {
    const auto left = static_cast<std::int64_t>(FBytes.size()) - FAt;
    const auto n = static_cast<std::int32_t>(std::min<std::int64_t>({count, FPiece, left}));
    if (n <= 0) return 0;
    std::memcpy(buffer, FBytes.data() + FAt, static_cast<std::size_t>(n));
    FAt += n;
    return n;
  }
  std::int32_t Write(const void*, std::int32_t) override { return 0; }
  std::int64_t Seek(std::int64_t, int) override { return -1; }
  void SetSize(std::int64_t) override {}

 private:
  std::vector<std::uint8_t> FBytes;
  std::int32_t FPiece;
  std::int64_t FAt = 0;
};

}  // namespace testkit
