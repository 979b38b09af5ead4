/*
 * Passes filled slots of PNG rows from one producer to whichever thread converts them, using one
 * mutex and one condition variable. The producer calls Start, then Band and HandOver in turn, then
 * Close; Convert loops on other threads, and both sides claim work through NextToConvert and
 * ConvertSlot. Slot and sizing states change under FLock, while the long work runs unlocked,
 * protected by the Converting or Sizing state set beforehand. NeedSizing has to precede the first
 * HandOver, because a sizing not asked for counts as done.
 */
#include "png/ZoPNGRowBands.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

#include "png/ZoFilters.h"
#include "runtime/Assert.h"

namespace zoimage {

void TRowBands::NeedSizing(std::function<void()> size) {
  const std::lock_guard<std::mutex> guard(FLock);
  FSize = std::move(size);
  FSizing = TSizing::Asked;
  FChanged.notify_all();
}

bool TRowBands::Start(TConvert convert, std::int32_t count, std::size_t lineBytes,
                      std::uint32_t bytesPerPixel, std::function<std::uint8_t*(std::int32_t)> out) {
  // Guarantees that FBandRows is at least 1.
  if (lineBytes == 0 || lineBytes + 1 > SlotBytes) return false;
  std::unique_ptr<std::uint8_t[]> memory(new (std::nothrow) std::uint8_t[Slots * SlotBytes]);
  // The trailing parentheses zero the row, which the filters need as the row above the first.
  std::unique_ptr<std::uint8_t[]> above(new (std::nothrow) std::uint8_t[lineBytes]());
  if (memory == nullptr || above == nullptr) return false;
  const std::lock_guard<std::mutex> guard(FLock);
  if (FClosed) return false;
  FMemory = std::move(memory);
  FAbove = std::move(above);
  FCount = count;
  FLineBytes = lineBytes;
  FBytesPerPixel = bytesPerPixel;
  // For lines of 4000 bytes, 262144 / 4001 gives 65 whole rows; the remainder of the slot stays
  // unused.
  FBandRows = static_cast<std::int32_t>(SlotBytes / (lineBytes + 1));
  FOut = std::move(out);
  FConvert = convert;
  return true;
}

bool TRowBands::Sized() const { return FSizing == TSizing::None || FSizing == TSizing::Sized; }

bool TRowBands::Converting() const {
  return std::any_of(std::begin(FSlot), std::end(FSlot),
                     [](const TSlot& s) { return s.State == TSlotState::Converting; });
}

std::int32_t TRowBands::NextToConvert() const {
  // A second band must not start, since its first row needs the FAbove that the running one leaves
  // behind.
  if (Converting()) return -1;
  std::int32_t oldest = -1;
  for (std::int32_t s = 0; s < Slots; ++s) {
    if (FSlot[s].State != TSlotState::Ready) continue;
    if (oldest < 0 || FSlot[s].Order < FSlot[oldest].Order) oldest = s;
  }
  return oldest;
}

void TRowBands::ConvertSlot(std::unique_lock<std::mutex>& lock, std::int32_t s) {
  TSlot& slot = FSlot[s];
  slot.State = TSlotState::Converting;
  const std::int32_t first = slot.FirstRow;
  const std::int32_t rows = slot.Rows;
  lock.unlock();
  const std::size_t length = FLineBytes;
  std::uint8_t* line = FMemory.get() + std::size_t(s) * SlotBytes + 1;
  const std::uint8_t* above = FAbove.get();
  // The order matters: above takes the row just finished before line moves past it and the next
  // filter byte.
  for (std::int32_t r = 0; r < rows; ++r, above = line, line += length + 1) {
    if (line[-1] != 0) UnfilterLine(line[-1], line, above, FBytesPerPixel, length);
    FConvert(line, FCount, FOut(first + r));
  }
  // Must happen before the slot is freed, as above points into the slot and the producer may
  // overwrite it.
  std::memcpy(FAbove.get(), above, length);
  lock.lock();
  slot.State = TSlotState::Free;
  FChanged.notify_all();
}

void TRowBands::Size(std::unique_lock<std::mutex>& lock) {
  FSizing = TSizing::Sizing;
  lock.unlock();
  FSize();
  lock.lock();
  FSizing = TSizing::Sized;
  FChanged.notify_all();
}

void TRowBands::SizeOrWait(std::unique_lock<std::mutex>& lock) {
  if (FSizing == TSizing::Asked) Size(lock);
  while (FSizing == TSizing::Sizing) FChanged.wait(lock);
}

std::uint8_t* TRowBands::Band(std::int32_t firstRow) {
  ZO_ASSERT(FFilling < 0, "one band is filled at a time");
  std::unique_lock<std::mutex> lock(FLock);
  for (;;) {
    const auto free = std::find_if(std::begin(FSlot), std::end(FSlot),
                                   [](const TSlot& s) { return s.State == TSlotState::Free; });
    if (free != std::end(FSlot)) {
      free->State = TSlotState::Filling;
      free->FirstRow = firstRow;
      free->Rows = 0;
      FFilling = static_cast<std::int32_t>(free - std::begin(FSlot));
      return FMemory.get() + std::size_t(FFilling) * SlotBytes;
    }
    // Every slot is taken: convert the oldest band here rather than wait for
    // a converter that may never come.
    const std::int32_t next = NextToConvert();
    // With no slot free or filling, -1 means one is converting, and its end notifies.
    if (next < 0) {
      FChanged.wait(lock);
    } else if (!Sized()) {
      // Sizing lets go of the lock, and a converter may claim the band
      // meanwhile: look again after it.
      SizeOrWait(lock);
    } else {
      ConvertSlot(lock, next);
    }
  }
}

void TRowBands::HandOver(std::int32_t rows) {
  ZO_ASSERT(FFilling >= 0 && rows <= FBandRows, "a band is being filled");
  const std::lock_guard<std::mutex> guard(FLock);
  TSlot& slot = FSlot[FFilling];
  slot.Rows = rows;
  // An empty band skips conversion, so ConvertSlot has at least one row and never copies FAbove
  // onto itself.
  slot.State = rows > 0 ? TSlotState::Ready : TSlotState::Free;
  slot.Order = FHandedOver++;
  FFilling = -1;
  FChanged.notify_all();
}

void TRowBands::WaitSized() {
  // Only the producer touches FSized, so later calls need no lock.
  if (FSized) return;
  std::unique_lock<std::mutex> lock(FLock);
  SizeOrWait(lock);
  FSized = true;
}

void TRowBands::Close() noexcept {
  // A band taken and not handed over holds nothing read.
  if (FFilling >= 0) HandOver(0);
  std::unique_lock<std::mutex> lock(FLock);
  for (;;) {
    const std::int32_t next = NextToConvert();
    if (next >= 0) {
      if (Sized()) {
        ConvertSlot(lock, next);
      } else {
        SizeOrWait(lock);  // lets go of the lock: look again after it
      }
      continue;
    }
    if (!Converting()) break;
    FChanged.wait(lock);
  }
  // Set only once no slot is ready or converting; from here Start refuses and idle converters
  // leave.
  FClosed = true;
  FChanged.notify_all();
}

void TRowBands::Convert() {
  std::unique_lock<std::mutex> lock(FLock);
  for (;;) {
    if (FSizing == TSizing::Asked) {
      Size(lock);
      continue;
    }
    const std::int32_t next = NextToConvert();
    // A ready band may still be waiting for another thread's sizing, whose notification wakes this
    // loop.
    if (next >= 0 && Sized()) {
      ConvertSlot(lock, next);
      continue;
    }
    if (FClosed && next < 0 && !Converting()) return;
    FChanged.wait(lock);
  }
}

}  // namespace zoimage
