/*
 * Serves small reads from a block of source bytes and keeps track of where that block lies in the
 * source. While the block exists, the source itself stands at FBlockStart + FFill, so Read can
 * refill without seeking; nothing else may move the source meanwhile. Seek moves only FAt inside
 * the block, and otherwise moves the source and empties the block. A null FBlock sends Read, Seek
 * and Size to the source.
 */
#include "runtime/ReadAheadStream.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace zoimage {

TReadAheadStream::TReadAheadStream(TStream& source) : FSource(source) {
  const std::int64_t position = source.Position();
  if (position < 0) return;
  // Without the memory, calls go to the source: slower, never a failure of its own.
  FBlock.reset(new (std::nothrow) std::uint8_t[BlockSize]);
  if (!FBlock) return;
  FBlockStart = position;
  FSize = source.Size();
}

TReadAheadStream::~TReadAheadStream() {
  // The source stands at the block's end, so with 65536 bytes read and 10 handed out this steps
  // back 65526.
  if (FBlock) FSource.Seek(FBlockStart + FAt, soFromBeginning);
}

std::int32_t TReadAheadStream::Read(void* buffer, std::int32_t count) {
  if (!FBlock) return FSource.Read(buffer, count);
  if (count <= 0) return 0;
  auto* dest = static_cast<std::uint8_t*>(buffer);
  const std::int32_t held = std::min(count, FFill - FAt);
  if (held > 0) std::memcpy(dest, FBlock.get() + FAt, static_cast<std::size_t>(held));
  FAt += held;
  if (held == count) return count;
  // The block is used up: the rest comes from the source.
  FBlockStart += FFill;
  // With FFill and FAt both cleared, FBlockStart alone names the position, which stays right even
  // when the read below delivers nothing.
  FFill = 0;
  FAt = 0;
  const std::int32_t rest = count - held;
  if (rest >= BlockSize) {
    const std::int32_t n = FSource.Read(dest + held, rest);
    if (n <= 0) return held;
    FBlockStart += n;
    return held + n;
  }
  const std::int32_t n = FSource.Read(FBlock.get(), BlockSize);
  if (n <= 0) return held;
  FFill = n;
  FAt = std::min(rest, n);
  std::memcpy(dest + held, FBlock.get(), static_cast<std::size_t>(FAt));
  return held + FAt;
}

std::int32_t TReadAheadStream::Write(const void* /*buffer*/, std::int32_t /*count*/) { return 0; }

std::int64_t TReadAheadStream::Seek(std::int64_t offset, int origin) {
  if (!FBlock) return FSource.Seek(offset, origin);
  std::int64_t base;
  switch (origin) {
    case soFromBeginning:
      base = 0;
      break;
    case soFromCurrent:
      base = FBlockStart + FAt;
      break;
    case soFromEnd:
      if (FSize < 0) return -1;
      base = FSize;
      break;
    default:
      return -1;
  }
  std::int64_t target;
  if (__builtin_add_overflow(base, offset, &target)) return -1;
  // The block's end counts as inside: with start 100 and fill 50, target 150 sets FAt to 50 and
  // the next Read refills from there.
  if (target >= FBlockStart && target <= FBlockStart + FFill) {
    FAt = static_cast<std::int32_t>(target - FBlockStart);
    return target;
  }
  const std::int64_t reached = FSource.Seek(target, soFromBeginning);
  if (reached < 0) return -1;
  FBlockStart = reached;
  FFill = 0;
  FAt = 0;
  return reached;
}

void TReadAheadStream::SetSize(std::int64_t /*newSize*/) {}

std::int64_t TReadAheadStream::Size() { return FBlock ? FSize : FSource.Size(); }

}  // namespace zoimage
