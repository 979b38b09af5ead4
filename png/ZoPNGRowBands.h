// Rows of a one-call decode turned into the caller's format beside the
// reading thread. Private to the one-call API.
//
// Roles. The reading thread (the producer) inflates and unfilters the rows,
// as a read does on one thread, and copies each unfiltered row into a band:
// a slot of BandRows rows. A whole band is handed over; converters, on other
// threads of the pool, turn its rows into the caller's pixels, each band on
// one thread, bands side by side. A packed result (a vector) is sized once
// by the first thread free for it, so that the reading thread never clears
// or first touches the pixels; nothing is converted before it is sized.
//
// In order: the rows of one band, and the bands' hand-over. In parallel:
// the reading of later bands, the sizing, and the conversion of earlier ones.
// Memory: Slots bands of at most SlotBytes each, besides the pixels.
//
// No thread waits for one that is not running: the reading thread, finding
// no free slot, converts a waiting band itself, and waits only for a band
// (or the sizing) another thread has begun. Converters that start late, or
// never, leave everything to it. Closing (on success and on failure) hands
// over the band being filled and returns once every band handed over is
// converted, so that the rows stored before a failure are in the pixels.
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
  // Rows of lineBytes from now on, count pixels each, row y at out(y);
  // false (nothing changed) where the rows are too wide or memory is short.
  bool Start(TConvert convert, std::int32_t count, std::size_t lineBytes,
             std::function<std::uint8_t*(std::int32_t)> out);
  bool Started() const { return FConvert != nullptr; }
  // Where row y's unfiltered bytes go, then that they are there. Rows come
  // top to bottom, each once.
  std::uint8_t* Row(std::int32_t y);
  void RowDone();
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

  // Under the lock: a ready band to convert, or -1.
  std::int32_t OldestReady() const;
  // Converts slot s (claimed), then frees it; takes and gives back the lock.
  void ConvertSlot(std::unique_lock<std::mutex>& lock, std::int32_t s);
  // Sizes the result (claimed); takes and gives back the lock.
  void Size(std::unique_lock<std::mutex>& lock);
  // Under the lock: with the sizing asked and not begun, begins it, and
  // returns once it is done; true when sized or not needed.
  bool SizeOrWait(std::unique_lock<std::mutex>& lock);
  void HandOver(std::unique_lock<std::mutex>& lock);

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
  std::int32_t FBandRows = 0;
  std::function<std::uint8_t*(std::int32_t)> FOut;
  std::unique_ptr<std::uint8_t[]> FMemory;

  // The producer's own.
  std::int32_t FFilling = -1;  // the slot being filled
  bool FSized = false;         // WaitSized has returned
};

}  // namespace zoimage
