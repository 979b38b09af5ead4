// The chunk decoder of the parallel inflater: one chunk of a zlib stream,
// from a block's start to the next chunk's start, decoded on a thread of its
// own into 16-bit symbols while its window (the 32 KiB before it) is not
// known: a symbol below FirstMarker is a byte, one above names a byte of
// that window. Once the last 32 KiB decoded hold no marker, or the window
// is handed to the chunk while it decodes (the chunks before it are done),
// the chunk goes on in bytes. Not installed: the parallel inflater's own.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "deflate/ZoDeflateFormat.h"
#include "runtime/Assert.h"
#include "runtime/Memory.h"

namespace zoimage {

inline constexpr std::uint64_t NoStart = ~std::uint64_t{0};
// A symbol: a byte below 256, else window byte (symbol - 256) of the 32 KiB
// before the chunk.
inline constexpr std::uint16_t FirstMarker = 256;

// A buffer of trivially copyable elements in pages of its own, taken from
// the system and given back whole: the chunks are made on many threads and
// freed on one, which would leave a heap holding each thread's most. Pages
// reserved and not touched cost no memory.
template <class T>
class TGrowable {
 public:
  TGrowable() = default;
  ~TGrowable() { Release(); }
  TGrowable(const TGrowable&) = delete;
  TGrowable& operator=(const TGrowable&) = delete;

  T* Data() { return FData; }
  const T* Data() const { return FData; }
  std::size_t Capacity() const { return FCapacity; }
  // Room for count elements, the first used of them kept; false when the
  // memory cannot be had.
  bool Reserve(std::size_t count, std::size_t used) {
    if (count <= FCapacity) return true;
    const std::size_t grown = std::max(count, 2 * FCapacity);
    if (grown > SIZE_MAX / sizeof(T)) return false;
    void* p = AllocatePages(grown * sizeof(T));
    if (p == nullptr) return false;
    if (used > 0) std::memcpy(p, FData, used * sizeof(T));
    Release();
    FData = static_cast<T*>(p);
    FCapacity = grown;
    return true;
  }
  void Release() {
    if (FData != nullptr) FreePages(FData, FCapacity * sizeof(T));
    FData = nullptr;
    FCapacity = 0;
  }

 private:
  T* FData = nullptr;
  std::size_t FCapacity = 0;
};

// The states of a chunk and how they follow each other:
//   Idle     -> Marked     Restart: a start and an end given
//   Marked   -> Plain      the last window of symbols holds no marker, or
//                          the window is known (WindowKnown)
//   Marked   -> Decoded    the decode reached the chunk's end in symbols
//   Plain    -> Decoded    the decode reached the chunk's end in bytes
//   Decoded  -> Windowed   the window before it set, chunks in stream order
//   Windowed -> Resolved   its markers replaced, its Adler-32 summed
//   any      -> Idle       Restart, for the next chunk in the same buffers
// A decode that fails leaves the chunk Marked or Plain, and the stream
// undecided.
enum class TChunkState : std::uint8_t { Idle, Marked, Plain, Decoded, Windowed, Resolved };

// One chunk: from StartBit (a block's start) to EndBit (the next chunk's
// start; NoStart: the stream's end, its trailer read).
struct TChunk {
  TChunkState State = TChunkState::Idle;
  std::uint64_t StartBit = 0;
  std::uint64_t EndBit = NoStart;
  std::uint32_t Trailer = 0;
  // The window's 32 KiB of markers, then the chunk's symbols.
  TGrowable<std::uint16_t> Marked;
  std::size_t MarkedSize = 0;
  // From Plain on: the last window of symbols in bytes, then the chunk's
  // bytes after it.
  TGrowable<std::uint8_t> Plain;
  std::size_t PlainSize = 0;
  std::size_t PlainHint = 0;  // the bytes the chunk is likely to make
  // From Windowed on: the window before the chunk and the bytes of it that
  // exist; from Resolved on, the Adler-32 of the chunk's bytes. The room of
  // the window stays from chunk to chunk.
  std::unique_ptr<std::uint8_t[]> Window;
  std::uint32_t WindowValid = 0;
  std::uint32_t Adler = 1;
  // Set (after Window and WindowValid) where the window is known while the
  // chunk is Marked: its decode reads the window from then on.
  std::atomic<bool> WindowKnown{false};

  // Another chunk in the same buffers, whose pages are then touched once.
  void Restart(std::uint64_t startBit, std::uint64_t endBit, std::size_t plainHint) {
    State = TChunkState::Marked;
    StartBit = startBit;
    EndBit = endBit;
    Trailer = 0;
    MarkedSize = 0;
    PlainSize = 0;
    PlainHint = plainHint;
    WindowValid = 0;
    Adler = 1;
    WindowKnown.store(false, std::memory_order_relaxed);
  }

  // Once resolved: the marked symbols' bytes, over the front of Marked.
  std::uint8_t* ResolvedBytes() { return reinterpret_cast<std::uint8_t*>(Marked.Data()); }
  const std::uint8_t* ResolvedBytes() const {
    ZO_ASSERT(State == TChunkState::Resolved, "bytes are read only from a resolved chunk");
    return reinterpret_cast<const std::uint8_t*>(Marked.Data());
  }

  std::size_t MarkedOwn() const { return MarkedSize - DeflateWindowSize; }
  std::size_t PlainOwn() const { return PlainSize == 0 ? 0 : PlainSize - DeflateWindowSize; }
  // The chunk's bytes, in symbols and in bytes.
  std::uint64_t Own() const { return MarkedOwn() + PlainOwn(); }
};

// The room a chunk starts with, its window's among it, taken before any
// chunk is decoded: false when it cannot be had.
bool ReserveChunk(TChunk& chunk, std::size_t plainHint);

// Decodes chunk (Marked) from its start bit to its end bit: true when it
// ends there exactly, at a block's end (and, for the last chunk, the final
// block's, its trailer read), without meeting the final block early; the
// chunk is then Decoded. False: undecided, or no memory for its symbols.
bool DecodeChunk(const std::uint8_t* stream, std::size_t size, TChunk& chunk);

}  // namespace zoimage
