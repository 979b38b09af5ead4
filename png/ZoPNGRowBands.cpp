#include "png/ZoPNGRowBands.h"

#include <algorithm>
#include <new>
#include <utility>

#include "runtime/Assert.h"

namespace zoimage {

void TRowBands::NeedSizing(std::function<void()> size) {
  const std::lock_guard<std::mutex> guard(FLock);
  FSize = std::move(size);
  FSizing = TSizing::Asked;
  FChanged.notify_all();
}

bool TRowBands::Start(TConvert convert, std::int32_t count, std::size_t lineBytes,
                      std::function<std::uint8_t*(std::int32_t)> out) {
  if (lineBytes == 0 || lineBytes > SlotBytes) return false;
  std::unique_ptr<std::uint8_t[]> memory(new (std::nothrow) std::uint8_t[Slots * SlotBytes]);
  if (memory == nullptr) return false;
  const std::lock_guard<std::mutex> guard(FLock);
  if (FClosed) return false;
  FMemory = std::move(memory);
  FCount = count;
  FLineBytes = lineBytes;
  FBandRows = static_cast<std::int32_t>(SlotBytes / lineBytes);
  FOut = std::move(out);
  FConvert = convert;
  return true;
}

std::int32_t TRowBands::OldestReady() const {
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
  const std::uint8_t* line = FMemory.get() + std::size_t(s) * SlotBytes;
  for (std::int32_t r = 0; r < rows; ++r, line += FLineBytes)
    FConvert(line, FCount, FOut(first + r));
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

bool TRowBands::SizeOrWait(std::unique_lock<std::mutex>& lock) {
  if (FSizing == TSizing::Asked) Size(lock);
  while (FSizing == TSizing::Sizing) FChanged.wait(lock);
  return true;
}

std::uint8_t* TRowBands::Row(std::int32_t y) {
  if (FFilling < 0) {
    std::unique_lock<std::mutex> lock(FLock);
    for (;;) {
      const auto free = std::find_if(std::begin(FSlot), std::end(FSlot),
                                     [](const TSlot& s) { return s.State == TSlotState::Free; });
      if (free != std::end(FSlot)) {
        free->State = TSlotState::Filling;
        free->FirstRow = y;
        free->Rows = 0;
        FFilling = static_cast<std::int32_t>(free - std::begin(FSlot));
        break;
      }
      // Every slot is taken: convert the oldest waiting band here rather
      // than wait for a converter that may never come.
      const std::int32_t ready = OldestReady();
      if (ready >= 0) {
        SizeOrWait(lock);
        ConvertSlot(lock, ready);
      } else {
        FChanged.wait(lock);
      }
    }
  }
  const TSlot& slot = FSlot[FFilling];
  ZO_ASSERT(slot.FirstRow + slot.Rows == y, "rows come top to bottom");
  return FMemory.get() + std::size_t(FFilling) * SlotBytes + std::size_t(slot.Rows) * FLineBytes;
}

void TRowBands::RowDone() {
  if (++FSlot[FFilling].Rows < FBandRows) return;
  std::unique_lock<std::mutex> lock(FLock);
  HandOver(lock);
}

void TRowBands::HandOver(std::unique_lock<std::mutex>& /*lock: held*/) {
  TSlot& slot = FSlot[FFilling];
  slot.State = slot.Rows > 0 ? TSlotState::Ready : TSlotState::Free;
  slot.Order = FHandedOver++;
  FFilling = -1;
  FChanged.notify_all();
}

void TRowBands::WaitSized() {
  if (FSized) return;
  std::unique_lock<std::mutex> lock(FLock);
  SizeOrWait(lock);
  FSized = true;
}

void TRowBands::Close() noexcept {
  std::unique_lock<std::mutex> lock(FLock);
  if (FFilling >= 0) HandOver(lock);
  for (;;) {
    const std::int32_t ready = OldestReady();
    if (ready >= 0) {
      SizeOrWait(lock);
      ConvertSlot(lock, ready);
      continue;
    }
    const bool converting = std::any_of(std::begin(FSlot), std::end(FSlot), [](const TSlot& s) {
      return s.State == TSlotState::Converting;
    });
    if (!converting) break;
    FChanged.wait(lock);
  }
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
    const std::int32_t ready = OldestReady();
    const bool sized = FSizing == TSizing::None || FSizing == TSizing::Sized;
    if (ready >= 0 && sized) {
      ConvertSlot(lock, ready);
      continue;
    }
    if (FClosed && ready < 0) return;
    FChanged.wait(lock);
  }
}

}  // namespace zoimage
