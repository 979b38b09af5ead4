// The palette and the hash index that keeps FindOrAdd constant-time.
#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "image/ZoColors.h"
#include "image/ZoImages.h"

namespace {

constexpr std::int64_t MaxEntries = std::numeric_limits<std::int32_t>::max();

std::uint64_t KeyOf(const TZoColor& c) {
  std::uint64_t key;
  std::memcpy(&key, &c, sizeof key);
  return key;
}

// A 64-bit finaliser: every key bit reaches the high bits used for the slot.
std::uint64_t Mix(std::uint64_t x) {
  x ^= x >> 33;
  x *= 0xFF51AFD7ED558CCDull;
  x ^= x >> 33;
  x *= 0xC4CEB9FE1A85EC53ull;
  x ^= x >> 33;
  return x;
}

TZoColor* ResizeEntries(TZoColor* storage, std::int64_t capacity) {
  void* p = std::realloc(storage, static_cast<std::size_t>(capacity) * sizeof(TZoColor));
  if (p == nullptr) RaiseOutOfMemory();
  return static_cast<TZoColor*>(p);
}

}  // namespace

// Open addressing with linear probing: each slot holds the highest palette
// index of one colour and a tag of its hash; the colour itself is read from
// the palette's entries. Load stays at most one half.
class TZoColorIndex {
 public:
  TZoColorIndex() = default;
  ~TZoColorIndex() { std::free(FSlots); }
  TZoColorIndex(const TZoColorIndex&) = delete;
  TZoColorIndex& operator=(const TZoColorIndex&) = delete;

  // The highest index i with colors[i] == c, or -1.
  std::int32_t Find(const TZoColor* colors, const TZoColor& c) const {
    if (FSlots == nullptr) return -1;
    const std::uint64_t h = Mix(KeyOf(c));
    const auto tag = static_cast<std::uint32_t>(h);
    for (std::uint64_t pos = h >> FShift;; pos = (pos + 1) & FMask) {
      const TSlot& s = FSlots[pos];
      if (s.Index < 0) return -1;
      if (s.Tag == tag && colors[s.Index] == c) return s.Index;
    }
  }

  // Records entry i, which is the highest index of its colour; entries
  // 0 .. i-1 are already recorded.
  void Put(const TZoColor* colors, std::int32_t i) {
    if ((FUsed + 1) * 2 > static_cast<std::int64_t>(FMask + 1) || FSlots == nullptr) {
      Rebuild(colors, i + 1);
      return;
    }
    Insert(colors, i);
  }

  // Records entries 0 .. count-1 afresh; later entries win.
  void Rebuild(const TZoColor* colors, std::int32_t count) {
    const std::uint64_t want = SlotsFor(count);
    const std::uint64_t have = FSlots == nullptr ? 0 : FMask + 1;
    if (have < want || have > 4 * want) {
      void* p = std::malloc(want * sizeof(TSlot));
      if (p == nullptr) RaiseOutOfMemory();
      std::free(FSlots);
      FSlots = static_cast<TSlot*>(p);
      FMask = want - 1;
      FShift = 64 - std::countr_zero(want);
    }
    // All bytes 0xFF: every slot's index is -1, empty.
    std::memset(FSlots, 0xFF, (FMask + 1) * sizeof(TSlot));
    FUsed = 0;
    for (std::int32_t i = 0; i < count; ++i) Insert(colors, i);
  }

 private:
  struct TSlot {
    std::int32_t Index;
    std::uint32_t Tag;
  };

  // The smallest power of two of at least 16 that holds count at load 1/2.
  static std::uint64_t SlotsFor(std::int64_t count) {
    return std::bit_ceil(static_cast<std::uint64_t>(std::max<std::int64_t>(2 * count, 16)));
  }

  void Insert(const TZoColor* colors, std::int32_t i) {
    const TZoColor& c = colors[i];
    const std::uint64_t h = Mix(KeyOf(c));
    const auto tag = static_cast<std::uint32_t>(h);
    for (std::uint64_t pos = h >> FShift;; pos = (pos + 1) & FMask) {
      TSlot& s = FSlots[pos];
      if (s.Index < 0) {
        s = TSlot{i, tag};
        ++FUsed;
        return;
      }
      if (s.Tag == tag && colors[s.Index] == c) {
        s.Index = i;
        return;
      }
    }
  }

  TSlot* FSlots = nullptr;
  std::uint64_t FMask = 0;
  int FShift = 64;
  std::int64_t FUsed = 0;  // distinct colours recorded
};

TZoPalette::TZoPalette(std::int32_t capacity) {
  if (capacity > 0) {
    FStorage = ResizeEntries(nullptr, capacity);
    FCapacity = capacity;
  }
}

TZoPalette::~TZoPalette() { std::free(FStorage); }

TZoColor TZoPalette::ColorAt(std::int32_t i) const {
  ValidateIndex(i);
  return FStorage[i];
}

void TZoPalette::SetCount(std::int32_t n) {
  if (n == FCount) return;
  // A negative count would let the next Add write before the storage.
  if (n < 0) RaiseInvalidIndex(iePaletteWord, n);
  if (FCapacity < n) {
    const std::int64_t capacity = std::int64_t{n} + 8;
    if (capacity > MaxEntries) RaiseOutOfMemory();
    FStorage = ResizeEntries(FStorage, capacity);
    FCapacity = static_cast<std::int32_t>(capacity);
  }
  if (n > FCount) std::fill(FStorage + FCount, FStorage + n, OpaqueBlack);
  FCount = n;
  FIndexStale = true;
}

void TZoPalette::SetColorAt(std::int32_t i, const TZoColor& c) {
  if (i == FCount) {
    Add(c);
    return;
  }
  ValidateIndex(i);
  FStorage[i] = c;
  FIndexStale = true;
}

void TZoPalette::ValidateIndex(std::int32_t i) const {
  if (i >= FCount || i < 0) RaiseInvalidIndex(iePaletteWord, i);
}

void TZoPalette::Grow() {
  const std::int64_t old = FCapacity;
  const std::int64_t capacity = old <= 16 ? 32 : old <= 128 ? 256 : 2 * old;
  if (capacity > MaxEntries) RaiseOutOfMemory();
  FStorage = ResizeEntries(FStorage, capacity);
  FCapacity = static_cast<std::int32_t>(capacity);
}

void TZoPalette::BuildFromImage(const TZoCustomImage& image) {
  if (image.Palette() == this) return;
  SetCount(0);
  const std::int32_t width = image.Width();
  const std::int32_t height = image.Height();
  for (std::int32_t x = 0; x < width; ++x) {
    for (std::int32_t y = 0; y < height; ++y) FindOrAdd(image.GetColor(x, y));
  }
}

void TZoPalette::CopyFrom(const TZoPalette& other) {
  if (&other == this) return;
  Clear();
  const std::int32_t n = other.Count();
  for (std::int32_t i = 0; i < n; ++i) Add(other.ColorAt(i));
}

void TZoPalette::MergeFrom(const TZoPalette& other) {
  for (std::int32_t i = 0; i < other.Count(); ++i) FindOrAdd(other.ColorAt(i));
}

std::int32_t TZoPalette::FindOrAdd(const TZoColor& c) {
  if (!FIndex) {
    FIndex = std::make_unique<TZoColorIndex>();
    FIndexStale = true;
  }
  if (FIndexStale) {
    FIndex->Rebuild(FStorage, FCount);
    FIndexStale = false;
  }
  const std::int32_t found = FIndex->Find(FStorage, c);
  if (found >= 0) return found;
  return Add(c);
}

std::int32_t TZoPalette::Add(const TZoColor& c) {
  if (std::int64_t{FCount} + 1 > FCapacity) Grow();
  const std::int32_t r = FCount;
  FStorage[r] = c;
  FCount = r + 1;
  // A new entry is the highest index of its colour, so a fresh index stays
  // right by recording it; a stale one waits for its rebuild.
  if (FIndex && !FIndexStale) {
    FIndexStale = true;  // until Put has finished
    FIndex->Put(FStorage, r);
    FIndexStale = false;
  }
  return r;
}

void TZoPalette::Clear() { SetCount(0); }
