// The palette and the hash index that keeps FindOrAdd constant-time.
#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

#include "image/ZoColors.h"
#include "image/ZoImages.h"
#include "runtime/Memory.h"

namespace zoimage {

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
  const std::size_t bytes = static_cast<std::size_t>(capacity) * sizeof(TZoColor);
  void* p = std::realloc(storage, bytes);
  if (p == nullptr) RaiseOutOfMemory();
  AdviseHugePages(p, bytes);
  return static_cast<TZoColor*>(p);
}

}  // namespace

// Open addressing with linear probing. A slot holds the top 32 bits of a
// colour's hash and the highest palette index of the colour. The slot's place is taken from the top
// bits too, so the table grows without reading a palette entry, and a probe reads an entry only
// when the hashes agree: a new colour costs one cache line. Load stays at
// most one half.
class TZoColorIndex {
 public:
  TZoColorIndex() = default;
  ~TZoColorIndex() { std::free(FSlots); }
  TZoColorIndex(const TZoColorIndex&) = delete;
  TZoColorIndex& operator=(const TZoColorIndex&) = delete;

  static std::uint32_t TagOf(std::uint64_t hash) { return static_cast<std::uint32_t>(hash >> 32); }

  // The highest index i with colors[i] == c, c having this key and tag, or -1.
  // A miss remembers where the probe ended, for the Put that follows it.
  std::int32_t Find(const TZoColor* colors, std::uint64_t key, std::uint32_t tag) {
    if (FSlots == nullptr) return -1;
    for (std::uint32_t pos = tag >> FShift;; pos = (pos + 1) & FMask) {
      const TSlot s = FSlots[pos];
      if (s.Entry == Empty) {
        FMiss = TMiss{key, pos, tag, true};
        return -1;
      }
      if (s.Tag == tag && KeyOf(colors[s.Entry]) == key) return static_cast<std::int32_t>(s.Entry);
    }
  }

  // Starts loading the slot where a probe for tag begins.
  void Prefetch(std::uint32_t tag) const { __builtin_prefetch(FSlots + (tag >> FShift)); }

  // Once that slot has arrived: starts loading the palette entry it names
  // when its tag is the colour's, which it mostly is for a known colour.
  void PrefetchEntry(const TZoColor* colors, std::uint32_t tag) const {
    const TSlot s = FSlots[tag >> FShift];
    if (s.Entry != Empty && s.Tag == tag) __builtin_prefetch(colors + s.Entry);
  }

  // Records entry i as the highest index of its colour; entries 0 .. i-1
  // are recorded already.
  void Put(const TZoColor* colors, std::int32_t i) {
    const std::uint64_t key = KeyOf(colors[i]);
    if (FMiss.Valid && FMiss.Key == key && (FUsed + 1) * 2 <= std::int64_t{FMask} + 1) {
      // The colour just missed: its slot is where that probe ended.
      FSlots[FMiss.Place] = TSlot{FMiss.Tag, static_cast<std::uint32_t>(i)};
      ++FUsed;
      FMiss.Valid = false;
      return;
    }
    FMiss.Valid = false;
    Reserve(1);
    Insert(colors, i, TagOf(Mix(key)));
  }

  // Room for extra more colours, so that no growth falls between the probes
  // of a batch.
  void Reserve(std::int64_t extra) {
    const std::uint64_t want = SlotsFor(FUsed + extra);
    if (FSlots == nullptr || want > std::uint64_t{FMask} + 1) Rehash(want);
  }

  // Records entries 0 .. count-1 afresh; later entries win.
  void Rebuild(const TZoColor* colors, std::int32_t count) {
    FMiss.Valid = false;
    const std::uint64_t want = SlotsFor(count);
    const std::uint64_t have = FSlots == nullptr ? 0 : std::uint64_t{FMask} + 1;
    if (have < want || have > 4 * want) {
      TSlot* slots = NewSlots(want);
      std::free(FSlots);
      Adopt(slots, want);
    } else {
      std::memset(FSlots, 0xFF, have * sizeof(TSlot));
    }
    FUsed = 0;
    for (std::int32_t i = 0; i < count; ++i) Insert(colors, i, TagOf(Mix(KeyOf(colors[i]))));
  }

 private:
  struct TSlot {
    std::uint32_t Tag;
    std::uint32_t Entry;  // palette index
  };
  static constexpr std::uint32_t Empty = 0xFFFFFFFF;

  // The smallest power of two of at least 16 that holds count at load 1/2;
  // places come from 32 hash bits, so at most 2^31 slots.
  static std::uint64_t SlotsFor(std::int64_t count) {
    const auto slots =
        std::bit_ceil(static_cast<std::uint64_t>(std::max<std::int64_t>(2 * count, 16)));
    if (slots > (std::uint64_t{1} << 31)) RaiseOutOfMemory();
    return slots;
  }

  // Every slot empty. All bytes 0xFF rather than fresh zeros from calloc: a
  // probe would first map a page of zeros for reading and then take a second
  // fault to write it.
  static TSlot* NewSlots(std::uint64_t slots) {
    void* p = std::malloc(slots * sizeof(TSlot));
    if (p == nullptr) RaiseOutOfMemory();
    // Probes land all over the table: huge pages save a translation miss each.
    AdviseHugePages(p, slots * sizeof(TSlot));
    std::memset(p, 0xFF, slots * sizeof(TSlot));
    return static_cast<TSlot*>(p);
  }

  void Adopt(TSlot* slots, std::uint64_t count) {
    FSlots = slots;
    FMask = static_cast<std::uint32_t>(count - 1);
    FShift = 32 - std::countr_zero(count);
  }

  void Insert(const TZoColor* colors, std::int32_t i, std::uint32_t tag) {
    FMiss.Valid = false;
    const std::uint64_t key = KeyOf(colors[i]);
    for (std::uint32_t pos = tag >> FShift;; pos = (pos + 1) & FMask) {
      TSlot& s = FSlots[pos];
      if (s.Entry == Empty) {
        s = TSlot{tag, static_cast<std::uint32_t>(i)};
        ++FUsed;
        return;
      }
      if (s.Tag == tag && KeyOf(colors[s.Entry]) == key) {
        s.Entry = static_cast<std::uint32_t>(i);
        return;
      }
    }
  }

  // Grows the table in place to slots entries: the block is enlarged (a big
  // one without copying), so only the new part is fresh memory. A colour's
  // new place is at or after its old home times the growth, so runs of
  // occupied slots are moved from the top of the table down, each into
  // slots that hold nothing unmoved. The run at slot 0 may hold colours that
  // wrapped around the old end, and a colour whose probe would wrap around
  // the new end could meet unmoved slots; those wait until everything else
  // has moved. Colours in the table are all distinct.
  void Rehash(std::uint64_t slots) {
    FMiss.Valid = false;
    if (FSlots == nullptr) {
      Adopt(NewSlots(slots), slots);
      return;
    }
    const std::uint64_t oldSlots = std::uint64_t{FMask} + 1;
    void* p = std::realloc(FSlots, slots * sizeof(TSlot));
    if (p == nullptr) RaiseOutOfMemory();
    AdviseHugePages(p, slots * sizeof(TSlot));
    auto* table = static_cast<TSlot*>(p);
    std::memset(table + oldSlots, 0xFF, (slots - oldSlots) * sizeof(TSlot));
    Adopt(table, slots);

    FWaiting.clear();
    std::uint64_t low = 0;  // slots below low belong to the run at slot 0
    while (low < oldSlots && table[low].Entry != Empty) {
      FWaiting.push_back(table[low]);
      table[low++].Entry = Empty;
    }
    for (std::uint64_t top = oldSlots; top > low;) {
      if (table[top - 1].Entry == Empty) {
        --top;
        continue;
      }
      std::uint64_t bottom = top - 1;
      while (bottom > low && table[bottom - 1].Entry != Empty) --bottom;
      FRun.assign(table + bottom, table + top);
      for (std::uint64_t i = bottom; i < top; ++i) table[i].Entry = Empty;
      for (const TSlot& s : FRun) {
        std::uint64_t pos = s.Tag >> FShift;
        while (pos < slots && table[pos].Entry != Empty) ++pos;
        if (pos < slots) {
          table[pos] = s;
        } else {
          FWaiting.push_back(s);
        }
      }
      top = bottom;
    }
    for (const TSlot& s : FWaiting) {
      std::uint32_t pos = s.Tag >> FShift;
      while (table[pos].Entry != Empty) pos = (pos + 1) & FMask;
      table[pos] = s;
    }
  }

  TSlot* FSlots = nullptr;
  std::uint32_t FMask = 0;
  int FShift = 31;
  std::int64_t FUsed = 0;  // distinct colours recorded
  // The last probe that found nothing: the colour and the empty slot.
  struct TMiss {
    std::uint64_t Key = 0;
    std::uint32_t Place = 0;
    std::uint32_t Tag = 0;
    bool Valid = false;
  } FMiss;
  // Scratch of Rehash: the run being moved, and the colours that wait.
  std::vector<TSlot> FRun;
  std::vector<TSlot> FWaiting;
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

TZoColorIndex& TZoPalette::FreshIndex() {
  if (!FIndex) {
    FIndex = std::make_unique<TZoColorIndex>();
    FIndexStale = true;
  }
  if (FIndexStale) {
    FIndex->Rebuild(FStorage, FCount);
    FIndexStale = false;
  }
  return *FIndex;
}

std::int32_t TZoPalette::FindOrAdd(const TZoColor& c) {
  const std::uint64_t key = KeyOf(c);
  const std::int32_t found = FreshIndex().Find(FStorage, key, TZoColorIndex::TagOf(Mix(key)));
  if (found >= 0) return found;
  return Add(c);
}

void TZoPalette::FindOrAddMany(const TZoColor* colors, std::int32_t count, std::int32_t* indices) {
  // Colours per batch, and how far ahead of its probe a slot is fetched,
  // then the palette entry it names.
  constexpr std::int32_t Batch = 256;
  constexpr std::int32_t Ahead = 16;
  constexpr std::int32_t EntryAhead = 8;
  std::uint64_t keys[Batch];
  std::uint32_t tags[Batch];
  for (std::int32_t done = 0; done < count; done += Batch) {
    const std::int32_t n = std::min(Batch, count - done);
    FreshIndex().Reserve(n);
    for (std::int32_t i = 0; i < n; ++i) {
      keys[i] = KeyOf(colors[done + i]);
      tags[i] = TZoColorIndex::TagOf(Mix(keys[i]));
    }
    for (std::int32_t i = 0; i < std::min(Ahead, n); ++i) FIndex->Prefetch(tags[i]);
    for (std::int32_t i = 0; i < std::min(EntryAhead, n); ++i) {
      FIndex->PrefetchEntry(FStorage, tags[i]);
    }
    for (std::int32_t i = 0; i < n; ++i) {
      if (i + Ahead < n) FIndex->Prefetch(tags[i + Ahead]);
      if (i + EntryAhead < n) FIndex->PrefetchEntry(FStorage, tags[i + EntryAhead]);
      // An Add of a class of its own may have left the index stale.
      if (FIndexStale) FreshIndex().Reserve(n - i);
      const std::int32_t found = FIndex->Find(FStorage, keys[i], tags[i]);
      indices[done + i] = found >= 0 ? found : Add(colors[done + i]);
    }
  }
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

}  // namespace zoimage
