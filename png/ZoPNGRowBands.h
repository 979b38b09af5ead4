// Rows of a one-call decode unfiltered and turned into the caller's format
// beside the reading thread. Private to the one-call API.
//
// Roles. The reading thread (the producer) inflates the image data straight
// into bands: slots of whole rows, each with its filter-type byte, checked
// there. A band read is handed over; a converter, on another thread of the
// pool, unfilters its rows in place and turns them into the caller's pixels
// while they are in cache. A packed result (a vector) is sized once by the
// first thread free for it, so that the reading thread never clears or first
// touches the pixels; nothing is converted before it is sized.
//
// In order: the bands, one at a time, as each row is unfiltered from the one
// above it (the last row of a band is kept for the next). In parallel: the
// inflating of later bands, the sizing, and the converting of an earlier one.
// Memory: Slots bands of at most SlotBytes each, and one row, besides the
// pixels.
//
// No thread waits for one that is not running: the reading thread, finding
// no free slot, converts the oldest band itself, and waits only for a band
// (or the sizing) another thread has begun. A converter that starts late, or
// never, leaves everything to it. Closing (on success and on failure) returns
// once every band handed over is converted, so that the rows read before a
// failure are in the pixels.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

namespace zoimage {

class TRowBands {
 public:
  using TConvert = void (*)(const std::uint8_t* line, std::int32_t count, std::uint8_t* out);
  static constexpr std::int32_t Slots = 8;
  // Bytes of one band; a row wider than this is not handed over.
  static constexpr std::size_t SlotBytes = std::size_t{256} << 10;

  TRowBands() = default;
  TRowBands(const TRowBands&) = delete;
  TRowBands& operator=(const TRowBands&) = delete;

  // Producer. The result needs sizing (size) before any row lands in it.
  void NeedSizing(std::function<void()> size);
  // Rows of lineBytes after their filter-type byte from now on, count pixels
  // of bytesPerPixel each, row y at out(y); false (nothing changed) where a
  // row does not fit a slot or memory is short.
  bool Start(TConvert convert, std::int32_t count, std::size_t lineBytes,
             std::uint32_t bytesPerPixel, std::function<std::uint8_t*(std::int32_t)> out);
  // A slot for up to BandRows() rows from firstRow on, each 1 + lineBytes
  // bytes, filter-type byte first; then how many of them were read, whose
  // filter types are 0 to 4. Bands come top to bottom.
  std::uint8_t* Band(std::int32_t firstRow);
  std::int32_t BandRows() const { return FBandRows; }
  void HandOver(std::int32_t rows);
  // Returns once the result is sized: before the reading thread stores into it.
  void WaitSized();
  // The end of the rows: see above. Never raises.
  void Close() noexcept;

  // A converter's loop, until closed.
  void Convert();

 private:
  // A slot's states: Free -> Filling (the producer's) -> Ready (handed
  // over) -> Converting (one thread's) -> Free.
  enum class TSlotState : std::uint8_t { Free, Filling, Ready, Converting };
  // The sizing: None (not needed or not yet asked) -> Asked -> Sizing -> Sized.
  enum class TSizing : std::uint8_t { None, Asked, Sizing, Sized };
  struct TSlot {
    TSlotState State = TSlotState::Free;
    std::int32_t FirstRow = 0;
    std::int32_t Rows = 0;
    std::uint64_t Order = 0;  // hand-over order: older bands first
  };

  // Under the lock: the band to convert next, or -1 while none is ready or
  // one is being converted.
  std::int32_t NextToConvert() const;
  // Converts slot s (claimed), then frees it; takes and gives back the lock.
  void ConvertSlot(std::unique_lock<std::mutex>& lock, std::int32_t s);
  // Sizes the result (claimed); takes and gives back the lock.
  void Size(std::unique_lock<std::mutex>& lock);
  // Under the lock: with the sizing asked and not begun, does it; returns
  // once it is done (or not needed).
  void SizeOrWait(std::unique_lock<std::mutex>& lock);
  bool Converting() const;
  // Under the lock: no sizing is owed or under way, so rows may land.
  bool Sized() const;

  std::mutex FLock;
  std::condition_variable FChanged;
  TSlot FSlot[Slots];
  TSizing FSizing = TSizing::None;
  bool FClosed = false;
  std::uint64_t FHandedOver = 0;
  std::function<void()> FSize;

  // Fixed by Start, before any row; read by every thread after.
  TConvert FConvert = nullptr;
  std::int32_t FCount = 0;
  std::size_t FLineBytes = 0;
  std::uint32_t FBytesPerPixel = 0;
  std::int32_t FBandRows = 0;
  std::function<std::uint8_t*(std::int32_t)> FOut;
  std::unique_ptr<std::uint8_t[]> FMemory;
  // The converter's: the last row converted, unfiltered (zeros above the first).
  std::unique_ptr<std::uint8_t[]> FAbove;

  // The producer's own.
  std::int32_t FFilling = -1;  // the slot being filled
  bool FSized = false;         // WaitSized has returned
};

}  // namespace zoimage
