// A stream read in large blocks and handed out in small pieces, for parsers
// that ask for a few bytes at a time.
#pragma once

#include <cstdint>
#include <memory>

#include "runtime/Streams.h"

namespace zoimage {

// Reads a source from its position on, ahead of what is asked, and answers
// Position and Size without asking the source again: one read of the source
// for many small ones, and none of the seeks that Size costs a file. Reads of
// a block or more go straight to the caller's buffer. The size is the
// source's when the read-ahead began.
//
// A source that cannot tell its position (a pipe) is not read ahead: every
// call goes to it as it is, so that no byte after the last one asked for is
// taken from it. Otherwise the source is left positioned after the last byte
// handed out when the read-ahead ends.
class TReadAheadStream : public TStream {
 public:
  explicit TReadAheadStream(TStream& source);
  ~TReadAheadStream() override;
  TReadAheadStream(const TReadAheadStream&) = delete;
  TReadAheadStream& operator=(const TReadAheadStream&) = delete;

  std::int32_t Read(void* buffer, std::int32_t count) override;
  // Reads only: nothing is taken.
  std::int32_t Write(const void* buffer, std::int32_t count) override;
  std::int64_t Seek(std::int64_t offset, int origin) override;
  // Reads only: the size stays.
  void SetSize(std::int64_t newSize) override;
  std::int64_t Size() override;

  // Bytes read from the source in one go.
  static constexpr std::int32_t BlockSize = 64 * 1024;

 private:
  TStream& FSource;
  std::unique_ptr<std::uint8_t[]> FBlock;  // null: calls go to the source
  std::int64_t FSize = -1;
  std::int64_t FBlockStart = 0;  // the source position of FBlock[0]
  std::int32_t FFill = 0;        // bytes in FBlock
  std::int32_t FAt = 0;          // the next byte of FBlock handed out
};

}  // namespace zoimage
