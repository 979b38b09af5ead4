/*
 * Moves bytes between callers and files, vectors or memory blocks through one set of read, write
 * and seek calls. The base class builds its whole-count, 64-bit and single-byte transfers on the
 * virtual Read and Write, so a stream kind supplies just the primitives. The memory streams share
 * one block, size and position: Seek only stores the position, while Read and Write check it when
 * bytes are moved. Running out of memory leaves through RaiseOutOfMemory, and short whole-count
 * transfers raise. The closing function drains any stream into a memory stream up to a limit.
 */
#include "runtime/Streams.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

#include "runtime/Exceptions.h"
#include "runtime/Memory.h"
#include "runtime/Pieces.h"

namespace zoimage {

// ---- TStream

std::int64_t TStream::Size() {
  const std::int64_t position = Seek(0, soFromCurrent);
  if (position < 0) return -1;
  const std::int64_t end = Seek(0, soFromEnd);
  // Goes back even when the seek to the end failed, so asking for the size does not move the
  // stream.
  Seek(position, soFromBeginning);
  return end < 0 ? -1 : end;
}

void TStream::ReadExactly(void* buffer, std::int32_t count) {
  if (count <= 0) return;
  // One Read has to deliver everything. After a short one the bytes it did deliver are already in
  // buffer and the position has moved past them.
  if (Read(buffer, count) != count) throw EReadError(SReadError);
}

void TStream::WriteExactly(const void* buffer, std::int32_t count) {
  if (count <= 0) return;
  if (Write(buffer, count) != count) throw EWriteError(SWriteError);
}

void TStream::ReadExactly64(void* buffer, std::int64_t count) {
  auto* p = static_cast<std::uint8_t*>(buffer);
  // A count of 2^30 + 5 becomes a call for 2^30 bytes at 0 and one for 5 at 2^30. A failing piece
  // raises and ends the loop, with the earlier pieces already transferred.
  ForEachPiece(count, [&](std::int64_t at, std::int32_t n) { ReadExactly(p + at, n); });
}

void TStream::WriteExactly64(const void* buffer, std::int64_t count) {
  const auto* p = static_cast<const std::uint8_t*>(buffer);
  ForEachPiece(count, [&](std::int64_t at, std::int32_t n) { WriteExactly(p + at, n); });
}

std::uint8_t TStream::ReadByte() {
  std::uint8_t b = 0;
  ReadExactly(&b, 1);
  return b;
}

void TStream::WriteByte(std::int32_t value) {
  // Keeps the low eight bits: 0x1FF is written as 0xFF, and -1 as 0xFF too.
  const std::uint8_t b = static_cast<std::uint8_t>(value & 0xFF);
  WriteExactly(&b, 1);
}

// ---- THandleStream

std::int32_t THandleStream::Read(void* buffer, std::int32_t count) {
  return count > 0 ? FileRead(FHandle, buffer, count) : 0;
}

std::int32_t THandleStream::Write(const void* buffer, std::int32_t count) {
  return count > 0 ? FileWrite(FHandle, buffer, count) : 0;
}

std::int64_t THandleStream::Seek(std::int64_t offset, int origin) {
  return FileSeek(FHandle, offset, origin);
}

void THandleStream::SetSize(std::int64_t newSize) {
  // The end is set only where the seek arrived at newSize. The former position is not restored.
  if (Seek(newSize, soFromBeginning) == newSize) {
    // Not reported, as the platform's end-of-file call would not be.
    (void)FileSetEnd(FHandle, newSize);
  }
}

// Asks for the handle's kind first, so that Size does not seek on a handle that has no size.
std::int64_t THandleStream::KnownSize() { return FileHasSize(FHandle) ? Size() : -1; }

// ---- TFileStream

TFileStream::TFileStream(const std::string& path, std::uint16_t mode)
    : THandleStream(InvalidFileHandle), FFileName(path) {
  if (mode == fmCreate) {
    FHandle = FileCreate(path);
    if (FHandle == InvalidFileHandle) {
      throw EFCreateError(FormatText(SFCreateError, path.c_str()));
    }
  } else {
    static constexpr TFileAccess access[4] = {TFileAccess::Read, TFileAccess::Write,
                                              TFileAccess::ReadWrite, TFileAccess::Read};
    // Only the low two bits choose the access, 3 meaning read like 0; a mode of 0x12 gives 2,
    // ReadWrite. fmCreate also ends in 3, so it has to be tested before this.
    FHandle = FileOpen(path, access[mode & 3]);
    if (FHandle == InvalidFileHandle) throw EFOpenError(FormatText(SFOpenError, path.c_str()));
  }
}

// Closing belongs to this class: a plain THandleStream leaves its handle open. When the
// constructor throws, this does not run, and there is no handle to close.
TFileStream::~TFileStream() {
  if (FHandle != InvalidFileHandle) FileClose(FHandle);
}

// ---- TByteVectorStream

std::int32_t TByteVectorStream::Read(void* buffer, std::int32_t count) {
  const auto size = static_cast<std::int64_t>(FBytes.size());
  if (count <= 0 || FPosition < 0 || FPosition >= size) return 0;
  const std::int64_t n = std::min<std::int64_t>(count, size - FPosition);
  std::memcpy(buffer, FBytes.data() + FPosition, static_cast<std::size_t>(n));
  FPosition += n;
  return static_cast<std::int32_t>(n);
}

std::int32_t TByteVectorStream::Write(const void* buffer, std::int32_t count) {
  if (count <= 0 || FPosition < 0) return 0;
  const std::int64_t end = FPosition + count;
  // resize fills new elements with zeros, so a gap left by seeking past the end reads as zeros.
  if (end > static_cast<std::int64_t>(FBytes.size())) SetSize(end);
  std::memcpy(FBytes.data() + FPosition, buffer, static_cast<std::size_t>(count));
  FPosition = end;
  return count;
}

std::int64_t TByteVectorStream::Seek(std::int64_t offset, int origin) {
  const std::int64_t base = origin == soFromBeginning ? 0
                            : origin == soFromCurrent ? FPosition
                            : origin == soFromEnd     ? static_cast<std::int64_t>(FBytes.size())
                                                      : -1;
  if (base < 0) return -1;
  FPosition = base + offset;
  return FPosition;
}

// The position stays where it was, even past a smaller size; Read then returns 0 until it is moved
// back.
void TByteVectorStream::SetSize(std::int64_t newSize) {
  try {
    FBytes.resize(static_cast<std::size_t>(std::max<std::int64_t>(newSize, 0)));
  } catch (const std::bad_alloc&) {
    RaiseOutOfMemory();
  }
}

void TByteVectorStream::Reserve(std::int64_t n) {
  try {
    FBytes.reserve(static_cast<std::size_t>(std::max<std::int64_t>(n, 0)));
  } catch (const std::bad_alloc&) {
    RaiseOutOfMemory();
  }
}

// ---- TBorrowedMemoryStream

TBorrowedMemoryStream::TBorrowedMemoryStream(const void* bytes, std::size_t size) {
  // The const is dropped only to fit the shared field; this class's Write and SetSize store
  // nothing through it. A null pointer gets size 0, so Read returns before touching it.
  FMemory = static_cast<std::uint8_t*>(const_cast<void*>(bytes));
  FSize = bytes != nullptr ? static_cast<std::int64_t>(size) : 0;
}

std::int32_t TBorrowedMemoryStream::Write(const void* /*buffer*/, std::int32_t /*count*/) {
  return 0;
}

void TBorrowedMemoryStream::SetSize(std::int64_t /*newSize*/) { throw EWriteError(SWriteError); }

// ---- TCustomMemoryStream

std::int32_t TCustomMemoryStream::Read(void* buffer, std::int32_t count) {
  if (count <= 0 || FPosition < 0 || FPosition >= FSize) return 0;
  const std::int64_t available = FSize - FPosition;
  const std::int32_t n = available < count ? static_cast<std::int32_t>(available) : count;
  std::memcpy(buffer, FMemory + FPosition, static_cast<std::size_t>(n));
  FPosition += n;
  return n;
}

std::int64_t TCustomMemoryStream::Seek(std::int64_t offset, int origin) {
  std::int64_t base;
  switch (origin) {
    case soFromBeginning:
      base = 0;
      break;
    case soFromCurrent:
      base = FPosition;
      break;
    case soFromEnd:
      base = FSize;
      break;
    default:
      return -1;
  }
  std::int64_t target;
  // On overflow the old position is kept. Other targets are stored as they are, even past the end,
  // which is why Read and Write test the position.
  if (__builtin_add_overflow(base, offset, &target)) return -1;
  FPosition = target;
  return FPosition;
}

// ---- TMemoryStream

TMemoryStream::~TMemoryStream() { std::free(FMemory); }

void TMemoryStream::Reserve(std::int64_t n) {
  // Also turns away zero and negative n, so realloc is never asked for 0 bytes.
  if (n <= FCapacity) return;
  if (static_cast<std::uint64_t>(n) > std::numeric_limits<std::size_t>::max() / 2) {
    RaiseOutOfMemory();
  }
  // The result goes into a local first: if realloc fails, FMemory still owns the old block and the
  // destructor frees it. On success the block may have moved, so pointers taken from Memory()
  // earlier are no longer valid.
  void* block = std::realloc(FMemory, static_cast<std::size_t>(n));
  if (block == nullptr) RaiseOutOfMemory();
  // Only the part not yet touched gains from the advice.
  AdviseHugePages(block, static_cast<std::size_t>(n));
  FMemory = static_cast<std::uint8_t*>(block);
  FCapacity = n;
}

namespace {

// Geometric growth: at least half again, so that many small writes stay linear.
std::int64_t GrownCapacity(std::int64_t capacity, std::int64_t needed) {
  constexpr std::int64_t minimum = 4096;
  // From 0 with 10 needed the result is 4096; from 4096 with 5000 needed, 6144; from 4096 with
  // 10000 needed, 10000.
  std::int64_t grown = capacity + capacity / 2;
  if (grown < minimum) grown = minimum;
  return grown > needed ? grown : needed;
}

}  // namespace

std::int32_t TMemoryStream::Write(const void* buffer, std::int32_t count) {
  if (count <= 0 || FPosition < 0) return 0;
  std::int64_t end;
  if (__builtin_add_overflow(FPosition, static_cast<std::int64_t>(count), &end)) {
    RaiseOutOfMemory();
  }
  if (end > FSize) {
    // Must come before the zeroing and the copy, as both write into the enlarged block. With size
    // 10, position 15 and count 4, bytes 10 to 14 are zeroed and 15 to 18 copied.
    if (end > FCapacity) Reserve(GrownCapacity(FCapacity, end));
    // A gap left by seeking past the end reads as zeros.
    if (FPosition > FSize)
      std::memset(FMemory + FSize, 0, static_cast<std::size_t>(FPosition - FSize));
    FSize = end;
  }
  std::memcpy(FMemory + FPosition, buffer, static_cast<std::size_t>(count));
  FPosition = end;
  return count;
}

void TMemoryStream::SetSize(std::int64_t newSize) {
  if (newSize < 0) newSize = 0;
  if (newSize > FSize) {
    if (newSize > FCapacity) Reserve(GrownCapacity(FCapacity, newSize));
    // Needed even without a new block: shrinking keeps the storage, so old bytes may still lie
    // beyond FSize.
    std::memset(FMemory + FSize, 0, static_cast<std::size_t>(newSize - FSize));
  }
  FSize = newSize;
  if (FPosition > FSize) FPosition = FSize;
}

void TMemoryStream::Clear() {
  std::free(FMemory);
  // Nulling the pointer keeps the destructor from freeing the block twice and lets a later Reserve
  // start afresh.
  FMemory = nullptr;
  FSize = 0;
  FPosition = 0;
  FCapacity = 0;
}

// ---- Reading to the end

bool ReadToEnd(TStream& source, TMemoryStream& dest, std::int64_t limit) {
  constexpr std::int64_t block = 1 << 20;
  // One byte beyond the limit tells a source of exactly limit bytes from a longer one. With limit
  // 100 and an empty dest, up to 101 bytes are asked for: 100 delivered gives true, 101 false.
  // Bytes already in dest count towards the limit.
  const std::int64_t most = limit + 1;
  std::int64_t held = dest.Size();
  dest.SetPosition(held);
  while (held < most) {
    const std::int64_t take = std::min(block, most - held);
    if (held + take > dest.Capacity()) {
      // Reserving here, capped at most, keeps SetSize from applying its own growth, which could go
      // beyond the cap.
      dest.Reserve(std::min(std::max({dest.Capacity() * 2, held + take, block}), most));
    }
    // Read straight into the storage: SetSize makes the room, a short read
    // (the end) gives back what was not filled.
    dest.SetSize(held + take);
    // Memory() is asked for anew each round because the block may have moved.
    const std::int32_t got = source.Read(dest.Memory() + held, static_cast<std::int32_t>(take));
    held += got > 0 ? got : 0;
    dest.SetSize(held);
    if (got < take) break;
  }
  dest.SetPosition(held);
  return held <= limit;
}

}  // namespace zoimage
