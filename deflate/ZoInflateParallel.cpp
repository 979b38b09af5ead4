// The reader of the parallel inflater: the ranges' block starts found
// (ZoBlockFinder), the chunks between them decoded a task each (ZoInflateChunk),
// the windows passed on in order and the markers resolved (ZoInflateWindows),
// each chunk's Adler-32 summed in its own task and the sums combined.
#include "deflate/ZoInflateParallel.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include "deflate/ZoBlockFinder.h"
#include "deflate/ZoChecksums.h"
#include "deflate/ZoInflateChunk.h"
#include "deflate/ZoInflateHeader.h"
#include "deflate/ZoInflateWindows.h"
#include "runtime/Assert.h"
#include "runtime/Memory.h"
#include "runtime/Processors.h"

namespace zoimage {

// The roles of one parallel read:
//   finders   search the ranges for block starts, in range order, ahead of
//             the decodes (the first ranges before any decode starts);
//   decoders  decode each chunk into its slot, one pool task a chunk,
//             in stream order as slots come free;
//   the window pass, under the lock, on whichever thread ends a decode:
//             the windows go on in stream order, each as soon as the chunk
//             before is decoded, and each windowed chunk's resolve is posted;
//   resolvers replace a chunk's markers and sum its Adler-32, a task each;
//   the reader (the caller of Read) gives each chunk's bytes in order and
//             combines the sums; it runs a chunk's task itself where no
//             worker has taken it, so it never waits for a queue, only for
//             a task that is running.
// No task waits for another: a chunk waits only for its slot, and the queue
// goes on as the reader frees them. Memory is bounded by the slots, which
// keep their buffers from chunk to chunk.
//
// A chunk's slot, under the lock:
//   Free      -> Decoding    a start and an end known, the decode set
//   Decoding  -> Decoded     the decode ended (or failed: Failed)
//   Decoded   -> Resolving   its window set, its resolve set
//   Resolving -> Resolved    the resolve ended (or failed: Failed)
//   Resolved  -> Free        the reader gave its bytes
// The reader's state:
//   Going     -> Going      a chunk read out, the next one taken
//   Going     -> Accepted   the last chunk read out, its trailer the bytes' Adler-32
//   Going     -> Undecided  a chunk not the stream's own decode, or no memory
namespace {

enum class TSlotState : std::uint8_t { Free, Decoding, Decoded, Resolving, Resolved };

// The tasks a reader has posted at once and not yet ended, for each thread.
constexpr std::int32_t TasksPerThread = 1;

struct TSlot {
  TChunk Chunk;
  TSlotState State = TSlotState::Free;
  bool Failed = false;
  bool Posted = false;  // its task is with the pool, not yet ended
  TPoolTask Decode;
  TPoolTask Resolve;
};

// The slots of the readers that ended, kept for the next ones with their
// pages offered back to the system meanwhile: where memory is not short, a
// read after another touches no fresh page for its chunks.
class TSpareSlots {
 public:
  // Up to count slots into slots.
  void Take(std::vector<std::unique_ptr<TSlot>>& slots, std::size_t count) {
    const std::lock_guard<std::mutex> guard(FLock);
    while (slots.size() < count && !FSlots.empty()) {
      slots.push_back(std::move(FSlots.back()));
      FSlots.pop_back();
    }
  }
  // Slots whose tasks have all been waited for.
  void Give(std::vector<std::unique_ptr<TSlot>>& slots) {
    const auto most = static_cast<std::size_t>(2 * ThreadCap());
    for (auto& slot : slots) {
      TChunk& c = slot->Chunk;
      OfferPages(c.Marked.Data(), c.Marked.Capacity() * sizeof(std::uint16_t));
      OfferPages(c.Plain.Data(), c.Plain.Capacity());
      c.State = TChunkState::Idle;
      slot->State = TSlotState::Free;
      slot->Failed = false;
      slot->Posted = false;
    }
    const std::lock_guard<std::mutex> guard(FLock);
    for (auto& slot : slots) {
      if (FSlots.size() < most) FSlots.push_back(std::move(slot));
    }
    slots.clear();
  }

 private:
  std::mutex FLock;
  std::vector<std::unique_ptr<TSlot>> FSlots;
};

TSpareSlots& SpareSlots() {
  static TSpareSlots spares;
  return spares;
}

}  // namespace

struct TParallelInflateReader::TState {
  const std::uint8_t* Stream;
  std::size_t Size;
  std::int32_t Threads;
  std::size_t SlotCount = 4;
  std::size_t RangeBytes = 0;
  std::size_t PlainHint = 0;
  std::size_t Ranges = 0;
  TParallelStatus Status = TParallelStatus::Going;
  std::vector<std::unique_ptr<TSlot>> Slots;
  std::deque<TPoolTask> Finders;
  std::atomic<bool> Stopping{false};
  std::atomic<std::size_t> NextSearch{0};  // the next range a finder takes

  // Under Lock.
  std::mutex Lock;
  std::vector<std::uint64_t> Found;  // by range: NoStart where none is (yet)
  std::vector<bool> Searched;        // by range
  bool SearchGaveUp = false;
  std::size_t SearchedUpTo = 0;       // every range before it searched
  std::vector<std::uint64_t> Starts;  // of the chunks, from those ranges
  std::size_t NextDecode = 0;         // the first chunk not given a slot
  std::size_t NextWindow = 0;         // the first chunk without its window
  std::size_t ReadChunk = 0;          // the chunk the reader is on
  std::int32_t Posted = 0;            // tasks with the pool, not yet ended
  // Set, to be posted in this order.
  std::deque<std::pair<TSlot*, TPoolTask*>> Waiting;
  std::unique_ptr<std::uint8_t[]> Window;  // the 32 KiB before NextWindow
  std::uint32_t WindowValid = 0;

  // The reader's own.
  bool Holding = false;  // the slot of ReadChunk is Resolved and being read
  std::size_t ReadAt = 0;
  std::uint32_t Adler = 1;

  ~TState() {
    Stopping.store(true);
    {
      const std::lock_guard<std::mutex> guard(Lock);
      Waiting.clear();
    }
    for (TPoolTask& f : Finders) WaitQuietly(f);
    for (auto& slot : Slots) {
      WaitQuietly(slot->Decode);
      WaitQuietly(slot->Resolve);
    }
    SpareSlots().Give(Slots);
  }

  // A failure of a task the reader no longer needs (no memory for the
  // next task's posting) is dropped with it.
  static void WaitQuietly(TPoolTask& task) {
    try {
      task.Wait();
    } catch (...) {
    }
  }

  TSlot& SlotOf(std::size_t chunk) { return *Slots[chunk % Slots.size()]; }

  // Under Lock: a task of slot ended.
  void Ended(TSlot& slot) {
    if (slot.Posted) {
      slot.Posted = false;
      --Posted;
    }
  }

  // Under Lock: everything that can go on goes on: the starts found in
  // range order, the windows passed on, the resolves and decodes posted.
  void Schedule() {
    if (Stopping.load(std::memory_order_relaxed)) return;
    while (SearchedUpTo < Ranges && Searched[SearchedUpTo]) {
      if (Found[SearchedUpTo] != NoStart) Starts.push_back(Found[SearchedUpTo]);
      ++SearchedUpTo;
    }
    while (NextWindow < NextDecode) {
      TSlot& slot = SlotOf(NextWindow);
      if (slot.State != TSlotState::Decoded || slot.Failed) break;
      TChunk& c = slot.Chunk;
      if (!c.WindowKnown.load(std::memory_order_relaxed)) {
        std::swap(c.Window, Window);
        c.WindowValid = WindowValid;
      }
      c.State = TChunkState::Windowed;
      PassWindowOn(c, Window.get());
      WindowValid = static_cast<std::uint32_t>(
          std::min<std::uint64_t>(DeflateWindowSize, WindowValid + c.Own()));
      slot.State = TSlotState::Resolving;
      slot.Resolve.Set([this, &slot] { RunResolve(slot); });
      // A resolve goes before every decode that waits.
      Waiting.emplace_front(&slot, &slot.Resolve);
      ++NextWindow;
    }
    const bool allStarts = SearchedUpTo == Ranges;
    while (NextDecode < ReadChunk + Slots.size() && Starts.size() >= 2 &&
           (NextDecode + 1 < Starts.size() || (allStarts && NextDecode < Starts.size()))) {
      TSlot& slot = SlotOf(NextDecode);
      ZO_ASSERT(slot.State == TSlotState::Free, "a slot is taken again once read out");
      slot.Chunk.Restart(Starts[NextDecode],
                         NextDecode + 1 < Starts.size() ? Starts[NextDecode + 1] : NoStart,
                         PlainHint);
      slot.State = TSlotState::Decoding;
      slot.Failed = false;
      slot.Decode.Set([this, &slot] { RunDecode(slot); });
      Waiting.emplace_back(&slot, &slot.Decode);
      ++NextDecode;
    }
    // The next chunk's window, where it still decodes: it goes on in bytes
    // from its next look.
    if (NextWindow < NextDecode) {
      TSlot& slot = SlotOf(NextWindow);
      TChunk& c = slot.Chunk;
      if (slot.State == TSlotState::Decoding && !c.WindowKnown.load(std::memory_order_relaxed)) {
        std::memcpy(c.Window.get(), Window.get(), DeflateWindowSize);
        c.WindowValid = WindowValid;
        c.WindowKnown.store(true, std::memory_order_release);
      }
    }
    while (!Waiting.empty() && Posted < TasksPerThread * Threads) {
      const auto [slot, task] = Waiting.front();
      Waiting.pop_front();
      ++Posted;
      slot->Posted = true;
      task->Post(Threads);
    }
  }

  void RunDecode(TSlot& slot) {
    bool ok = false;
    if (!Stopping.load(std::memory_order_relaxed)) ok = DecodeChunk(Stream, Size, slot.Chunk);
    const std::lock_guard<std::mutex> guard(Lock);
    Ended(slot);
    slot.State = TSlotState::Decoded;
    slot.Failed = !ok;
    Schedule();
  }

  void RunResolve(TSlot& slot) {
    bool ok = false;
    if (!Stopping.load(std::memory_order_relaxed)) ok = ResolveChunk(slot.Chunk);
    const std::lock_guard<std::mutex> guard(Lock);
    Ended(slot);
    slot.State = TSlotState::Resolved;
    slot.Failed = !ok;
    Schedule();
  }

  // Range k searched by the calling thread.
  void Search(std::size_t k) {
    const std::size_t from = k * RangeBytes;
    const TBlockSearch search =
        FindBlockStart(Stream, Size, from, std::min(Size, from + RangeBytes));
    const std::lock_guard<std::mutex> guard(Lock);
    Found[k] = search.Start;
    if (search.GaveUp) {
      SearchGaveUp = true;
      Stopping.store(true);
    } else {
      Searched[k] = true;
    }
    Schedule();
  }

  // A finder: the ranges not yet taken, in order.
  void RunFinder() {
    for (;;) {
      if (Stopping.load(std::memory_order_relaxed)) return;
      const std::size_t k = NextSearch.fetch_add(1);
      if (k >= Ranges) return;
      Search(k);
    }
  }

  // While a worker runs task, of the slot of ReadChunk, the reader runs the
  // tasks of the chunks after it that no thread has begun, nearest first,
  // rather than wait: on a loaded machine, or with few threads, the queue
  // goes on even where no worker is free.
  void HelpWhile(TSlot& slot, TPoolTask& task, TSlotState running) {
    for (;;) {
      TPoolTask* other = nullptr;
      {
        const std::lock_guard<std::mutex> guard(Lock);
        if (slot.State != running || !task.IsTaken() || Stopping.load()) return;
        for (std::size_t k = ReadChunk + 1; k < NextDecode && other == nullptr; ++k) {
          TSlot& next = SlotOf(k);
          TPoolTask* t = next.State == TSlotState::Decoding    ? &next.Decode
                         : next.State == TSlotState::Resolving ? &next.Resolve
                                                               : nullptr;
          if (t != nullptr && t->IsSet() && !t->IsTaken()) other = t;
        }
        if (other == nullptr) return;
        const auto at = std::find_if(Waiting.begin(), Waiting.end(),
                                     [&](const auto& w) { return w.second == other; });
        if (at != Waiting.end()) Waiting.erase(at);
      }
      other->Wait();
    }
  }

  // Takes the task off the queue, where it waits, and runs it here or
  // waits for the worker that has it.
  void Claim(TPoolTask& task) {
    {
      const std::lock_guard<std::mutex> guard(Lock);
      const auto at = std::find_if(Waiting.begin(), Waiting.end(),
                                   [&](const auto& w) { return w.second == &task; });
      if (at != Waiting.end()) Waiting.erase(at);
    }
    task.Wait();
  }

  // The slot of ReadChunk resolved, its sum combined: false where the
  // stream is undecided from there on.
  bool Take() {
    for (;;) {
      {
        const std::lock_guard<std::mutex> guard(Lock);
        Schedule();
        if (ReadChunk < NextDecode) break;
        if (SearchedUpTo == Ranges || SearchGaveUp) return false;
      }
      // Its start or its end is not known yet.
      for (TPoolTask& f : Finders) f.Wait();
      if (NextSearch.load() < Ranges && !Stopping.load()) RunFinder();
    }
    TSlot& slot = SlotOf(ReadChunk);
    HelpWhile(slot, slot.Decode, TSlotState::Decoding);
    Claim(slot.Decode);
    {
      // Its window is passed on where its decode ended well, unless the
      // reader stops.
      const std::lock_guard<std::mutex> guard(Lock);
      if (slot.Failed || NextWindow <= ReadChunk) return false;
    }
    HelpWhile(slot, slot.Resolve, TSlotState::Resolving);
    Claim(slot.Resolve);
    {
      const std::lock_guard<std::mutex> guard(Lock);
      if (slot.Failed || slot.State != TSlotState::Resolved) return false;
    }
    TChunk& c = slot.Chunk;
    Adler = Adler32Combine(Adler, c.Adler, c.Own());
    if (c.EndBit == NoStart && c.Trailer != Adler) return false;
    Holding = true;
    ReadAt = 0;
    return true;
  }

  // The slot of ReadChunk read out: free for a chunk further on.
  void Release() {
    TSlot& slot = SlotOf(ReadChunk);
    const bool last = slot.Chunk.EndBit == NoStart;
    Holding = false;
    const std::lock_guard<std::mutex> guard(Lock);
    slot.State = TSlotState::Free;
    ++ReadChunk;
    if (last) {
      Status = TParallelStatus::Accepted;
      Stopping.store(true);
      return;
    }
    Schedule();
  }

  // Going on to the next chunk's bytes; false once there are none.
  bool Next() {
    if (Holding) return true;
    if (Status != TParallelStatus::Going) return false;
    if (!Take()) {
      Status = TParallelStatus::Undecided;
      Stopping.store(true);
      return false;
    }
    return true;
  }
};

TParallelInflateReader::TParallelInflateReader(const std::uint8_t* stream, std::size_t size,
                                               std::int32_t threads, std::size_t rangeBytes,
                                               std::uint64_t expected)
    : F(std::make_unique<TState>()) {
  TState& s = *F;
  s.Stream = stream;
  s.Size = size;
  s.Threads = ThreadLimit(threads);
  // Without the size the stream makes: a slot for a chunk on each thread,
  // and as many decoded ahead.
  s.SlotCount = 2 * static_cast<std::size_t>(std::max(s.Threads, 2));
  s.Status = TParallelStatus::Undecided;
  if (rangeBytes == 0) {
    if (size < ParallelInflateLeast || s.Threads < ParallelInflateLeastThreads) return;
    // Stored data gain nothing on several threads.
    if (size > 2 && (stream[2] & 6) == 0) return;
    // Short enough that a large stream passes in several chunks a thread,
    // long enough that the work of a chunk's start (its search, and its
    // symbols while markers last) is small beside its decode. Measured on
    // png2file of text and code, 32 MiB on 15 cores: 128 KiB ranges lose
    // on a loaded machine, 512 KiB ranges (fewer slots in the same memory)
    // on an idle one; 256 KiB is within a few per cent of the best on both.
    constexpr std::size_t LeastRange = std::size_t{256} << 10;
    const auto threads = static_cast<std::size_t>(s.Threads);
    rangeBytes = std::clamp<std::size_t>(size / (4 * threads), LeastRange, std::size_t{2} << 20);
    if (expected > 0) {
      // With the size the stream inflates to: the slots take a quarter of
      // a byte for each byte made, a slot for each thread and the chunk
      // being read where ranges of LeastRange allow. A chunk holds at most
      // two bytes for each byte it makes (16-bit symbols through and
      // through), and the window's markers.
      const double ratio = static_cast<double>(expected) / static_cast<double>(size);
      constexpr double WindowCost = DeflateWindowSize * sizeof(std::uint16_t);
      const double budget = static_cast<double>(expected) / 4;
      const double perSlot = budget / static_cast<double>(threads + 1) - WindowCost;
      rangeBytes = std::clamp<std::size_t>(
          static_cast<std::size_t>(std::max(perSlot, 0.0) / (2 * ratio)), LeastRange, rangeBytes);
      const double chunkCost = 2 * ratio * static_cast<double>(rangeBytes) + WindowCost;
      s.SlotCount =
          std::clamp<std::size_t>(static_cast<std::size_t>(budget / chunkCost), 3, threads + 1);
      s.PlainHint = static_cast<std::size_t>(
          std::min(2 * ratio * static_cast<double>(rangeBytes), double{64 << 20}));
    }
  }
  if (size < 2) return;
  // The zlib header as TInflater takes it; anything else is its to refuse.
  if (!ZlibHeaderAccepted(stream[0], stream[1])) return;
  const std::size_t ranges = (size + rangeBytes - 1) / rangeBytes;
  if (ranges < 2 || ranges > INT32_MAX) return;
  s.RangeBytes = rangeBytes;
  s.Status = TParallelStatus::Going;
}

TParallelInflateReader::~TParallelInflateReader() = default;

bool TParallelInflateReader::Start() {
  TState& s = *F;
  if (s.Status != TParallelStatus::Going) return false;
  // A start for every range after the first, where one is found: first
  // those of the first chunks, on every thread, then the rest by finders
  // beside the decodes.
  s.Ranges = (s.Size + s.RangeBytes - 1) / s.RangeBytes;
  s.Found.assign(s.Ranges, NoStart);
  s.Searched.assign(s.Ranges, false);
  s.Found[0] = 16;
  s.Searched[0] = true;
  const std::size_t early = std::min(s.Ranges, s.SlotCount + 2);
  s.NextSearch.store(early);
  // A search that gives up leaves the whole stream to one thread: the
  // stream is made to slow the search down, and more of it would be lost.
  RunParallel(static_cast<std::int32_t>(early - 1), s.Threads,
              [&](std::int32_t k) { s.Search(static_cast<std::size_t>(k) + 1); });
  {
    const std::lock_guard<std::mutex> guard(s.Lock);
    if (s.SearchGaveUp) {
      s.Status = TParallelStatus::Undecided;
      return false;
    }
  }
  // The slots, with the room they start with, taken before any is decoded:
  // those an earlier reader left first.
  const std::size_t slots = s.SlotCount;
  s.Window = std::unique_ptr<std::uint8_t[]>(new (std::nothrow) std::uint8_t[DeflateWindowSize]);
  bool room = s.Window != nullptr;
  SpareSlots().Take(s.Slots, slots);
  for (const auto& slot : s.Slots) room = room && ReserveChunk(slot->Chunk, s.PlainHint);
  while (room && s.Slots.size() < slots) {
    std::unique_ptr<TSlot> slot(new (std::nothrow) TSlot);
    room = slot != nullptr && ReserveChunk(slot->Chunk, s.PlainHint);
    if (room) s.Slots.push_back(std::move(slot));
  }
  if (!room) {
    s.Status = TParallelStatus::Undecided;
    return false;
  }
  if (early < s.Ranges) {
    for (std::int32_t k = std::max(1, s.Threads / 4); k > 0; --k) s.Finders.emplace_back();
    for (TPoolTask& f : s.Finders) {
      f.Set([&s] { s.RunFinder(); });
      f.Post(s.Threads);
    }
  }
  // The first chunk's bytes, so that a stream refused from its start is
  // left undecided with nothing given.
  return s.Next();
}

std::size_t TParallelInflateReader::Read(std::uint8_t* dest, std::size_t count) {
  TState& s = *F;
  std::size_t given = 0;
  while (given < count && s.Next()) {
    const TChunk& c = s.SlotOf(s.ReadChunk).Chunk;
    const std::size_t marked = c.MarkedOwn();
    const std::size_t own = marked + c.PlainOwn();
    ZO_ASSERT(c.State == TChunkState::Resolved && s.ReadAt <= own,
              "a read takes only resolved bytes a chunk owns");
    const std::size_t n = std::min(count - given, own - s.ReadAt);
    std::size_t done = 0;
    if (s.ReadAt < marked) {
      done = std::min(n, marked - s.ReadAt);
      std::memcpy(dest + given, c.ResolvedBytes() + s.ReadAt, done);
    }
    if (done < n) {
      std::memcpy(dest + given + done,
                  c.Plain.Data() + DeflateWindowSize + (s.ReadAt + done - marked), n - done);
    }
    given += n;
    s.ReadAt += n;
    if (s.ReadAt == own) s.Release();
  }
  return given;
}

TParallelStatus TParallelInflateReader::Finish() {
  TState& s = *F;
  while (s.Next()) s.Release();
  return s.Status;
}

TParallelStatus TParallelInflateReader::Status() const { return F->Status; }

std::size_t TParallelInflateReader::InputNeededFrom() const {
  // Every finder still at work is on a range after the starts found, and
  // every decode still to run starts at ReadChunk's start or later.
  const std::lock_guard<std::mutex> guard(F->Lock);
  if (F->Starts.empty()) return 0;
  return static_cast<std::size_t>(F->Starts[std::min(F->ReadChunk, F->Starts.size() - 1)] / 8);
}

bool InflateParallel(const std::uint8_t* stream, std::size_t size, std::vector<std::uint8_t>& out,
                     std::int32_t threads, std::size_t rangeBytes) {
  TParallelInflateReader reader(stream, size, threads, rangeBytes);
  if (!reader.Start()) return false;
  out.clear();
  // Grown a step at a time; the bytes made are rarely more than 4 times the
  // stream.
  std::size_t step = std::max<std::size_t>(std::size_t{1} << 20, size);
  for (;;) {
    const std::size_t have = out.size();
    if (step > out.max_size() - have) return false;
    out.resize(have + step);
    const std::size_t got = reader.Read(out.data() + have, step);
    out.resize(have + got);
    if (got < step) break;
    step = std::min<std::size_t>(2 * step, std::size_t{64} << 20);
  }
  return reader.Status() == TParallelStatus::Accepted;
}

}  // namespace zoimage
