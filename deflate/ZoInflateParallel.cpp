// The batch reader of the parallel inflater: the ranges' block starts
// found (ZoBlockFinder), the chunks between them decoded a batch at a time
// (ZoInflateChunk), the windows passed on in order and the markers resolved
// (ZoInflateWindows), each chunk's Adler-32 summed on its own thread and the
// sums combined.
#include "deflate/ZoInflateParallel.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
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

// The state of one parallel read:
//   Going     -> Going      a batch is read out while the next one is decoded
//   Going     -> Accepted   the last batch read out, its trailer the bytes' Adler-32
//   Going     -> Undecided  a chunk not the stream's own decode, or no memory
// Held at once: the batch being read out (resolved) and the one decoded
// after it (still in markers), each of Batch chunks.
struct TParallelInflateReader::TState {
  using TBatch = std::vector<std::unique_ptr<TChunk>>;

  const std::uint8_t* Stream;
  std::size_t Size;
  std::int32_t Threads;
  std::size_t Batch = 2;
  std::size_t RangeBytes = 0;
  std::size_t PlainHint = 0;
  std::vector<std::uint64_t> Starts;
  std::size_t NextStart = 0;               // the first chunk not decoded yet
  TBatch Reading;                          // resolved, in order
  TBatch Decoded;                          // decoded, their windows not yet known
  TBatch Spare;                            // read out, their buffers for the next chunks
  std::size_t ReadChunk = 0;               // in Reading
  std::size_t ReadAt = 0;                  // bytes of that chunk given
  std::unique_ptr<std::uint8_t[]> Window;  // the 32 KiB before Decoded's first chunk
  std::uint32_t WindowValid = 0;
  std::uint32_t Adler = 1;
  TParallelStatus Status = TParallelStatus::Going;

  TBatch DecodeNext(std::atomic<bool>& failed, std::size_t resolveCount,
                    const std::function<void(std::size_t)>& resolve) {
    TBatch chunks;
    for (; chunks.size() < Batch && NextStart < Starts.size(); ++NextStart) {
      if (Spare.empty()) {
        chunks.push_back(std::make_unique<TChunk>());
      } else {
        chunks.push_back(std::move(Spare.back()));
        Spare.pop_back();
      }
      chunks.back()->Restart(Starts[NextStart],
                             NextStart + 1 < Starts.size() ? Starts[NextStart + 1] : NoStart,
                             PlainHint);
    }
    const std::size_t decodes = chunks.size();
    RunParallel(static_cast<std::int32_t>(decodes + resolveCount), Threads, [&](std::int32_t i) {
      if (failed.load(std::memory_order_relaxed)) return;
      const auto k = static_cast<std::size_t>(i);
      if (k < decodes) {
        if (!DecodeChunk(Stream, Size, *chunks[k])) failed.store(true, std::memory_order_relaxed);
      } else {
        resolve(k - decodes);
      }
    });
    return chunks;
  }

  // The chunks of two batches, with the room they start with, taken before
  // any is decoded: false when the memory cannot be had.
  bool ReserveChunks() {
    while (Spare.size() < 2 * Batch) {
      std::unique_ptr<TChunk> c(new (std::nothrow) TChunk);
      if (c == nullptr || !ReserveChunk(*c, PlainHint)) return false;
      Spare.push_back(std::move(c));
    }
    return true;
  }

  // The chunks of Reading go to Spare.
  void Retire() {
    for (auto& c : Reading) {
      if (c != nullptr) Spare.push_back(std::move(c));
    }
    Reading.clear();
  }

  // Reading is done with: Decoded becomes it, resolved beside the next
  // batch's decode.
  void Advance() {
    Retire();
    ReadChunk = 0;
    ReadAt = 0;
    if (Decoded.empty()) {
      Status = TParallelStatus::Undecided;
      return;
    }
    // The windows, in order.
    for (const auto& c : Decoded) {
      ZO_ASSERT(c->State == TChunkState::Decoded && Window != nullptr,
                "windows are set in stream order, each on a decoded chunk");
      c->Window = std::move(Window);
      c->WindowValid = WindowValid;
      c->State = TChunkState::Windowed;
      const std::uint64_t own = c->Own();
      Window = NewArray<std::uint8_t>(DeflateWindowSize);
      PassWindowOn(*c, Window.get());
      WindowValid =
          static_cast<std::uint32_t>(std::min<std::uint64_t>(DeflateWindowSize, WindowValid + own));
    }
    std::atomic<bool> failed{false};
    TBatch resolving = std::move(Decoded);
    Decoded = DecodeNext(failed, resolving.size(), [&](std::size_t k) {
      if (!ResolveChunk(*resolving[k])) failed.store(true, std::memory_order_relaxed);
    });
    if (failed.load()) {
      Status = TParallelStatus::Undecided;
      return;
    }
    for (const auto& c : resolving) {
      c->Window.reset();
      Adler = Adler32Combine(Adler, c->Adler, c->Own());
    }
    if (Decoded.empty() && resolving.back()->Trailer != Adler) {
      Status = TParallelStatus::Undecided;
      return;
    }
    Reading = std::move(resolving);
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
  s.Batch = static_cast<std::size_t>(std::max(s.Threads, 2));
  s.Status = TParallelStatus::Undecided;
  if (rangeBytes == 0) {
    if (size < ParallelInflateLeast || s.Threads < ParallelInflateLeastThreads) return;
    // Stored data gain nothing on several threads.
    if (size > 2 && (stream[2] & 6) == 0) return;
    // Short enough that a large stream passes in several batches, long
    // enough that the work of a chunk's start is small beside its decode.
    rangeBytes =
        std::clamp<std::size_t>(size / (4 * s.Batch), std::size_t{256} << 10, std::size_t{2} << 20);
    if (expected > 0) {
      // With the size the stream inflates to: the two batches held take a
      // quarter of a byte for each byte made, in ranges short enough for a batch
      // of a chunk a thread where they can be. A chunk holds at most two
      // bytes for each byte it makes (16-bit symbols through and through),
      // and the window's markers.
      const double ratio = static_cast<double>(expected) / static_cast<double>(size);
      constexpr double WindowCost = DeflateWindowSize * sizeof(std::uint16_t);
      const double budget = static_cast<double>(expected) / 8;  // a batch's
      const double perThread = budget / static_cast<double>(s.Batch) - WindowCost;
      rangeBytes =
          std::clamp<std::size_t>(static_cast<std::size_t>(std::max(perThread, 0.0) / (2 * ratio)),
                                  std::size_t{128} << 10, rangeBytes);
      const double chunkCost = 2 * ratio * static_cast<double>(rangeBytes) + WindowCost;
      s.Batch = std::clamp<std::size_t>(static_cast<std::size_t>(budget / chunkCost), 2, s.Batch);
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
  // those of the first two batches, then the rest while the first batch
  // decodes.
  const std::size_t ranges = (s.Size + s.RangeBytes - 1) / s.RangeBytes;
  std::vector<std::uint64_t> found(ranges, NoStart);
  found[0] = 16;
  // A search that gives up leaves the whole stream to one thread: the
  // stream is made to slow the search down, and more of it would be lost.
  std::atomic<bool> gaveUp{false};
  const auto find = [&](std::size_t k) {
    if (gaveUp.load(std::memory_order_relaxed)) return;
    const std::size_t from = k * s.RangeBytes;
    const TBlockSearch search =
        FindBlockStart(s.Stream, s.Size, from, std::min(s.Size, from + s.RangeBytes));
    found[k] = search.Start;
    if (search.GaveUp) gaveUp.store(true, std::memory_order_relaxed);
  };
  std::size_t early = std::min(ranges, 2 * s.Batch + 2);
  RunParallel(static_cast<std::int32_t>(early - 1), s.Threads,
              [&](std::int32_t k) { find(static_cast<std::size_t>(k) + 1); });
  const auto collect = [&](std::size_t to) {
    s.Starts.clear();
    for (std::size_t k = 0; k < to; ++k) {
      if (found[k] != NoStart) s.Starts.push_back(found[k]);
    }
  };
  if (gaveUp.load() || !s.ReserveChunks()) {
    s.Status = TParallelStatus::Undecided;
    return false;
  }
  collect(early);
  // The first batch's chunks must all end where the next one starts.
  if (early < ranges && s.Starts.size() <= s.Batch) {
    RunParallel(static_cast<std::int32_t>(ranges - early), s.Threads,
                [&](std::int32_t k) { find(early + static_cast<std::size_t>(k)); });
    early = ranges;
    collect(ranges);
  }
  if (gaveUp.load() || s.Starts.size() < 2) {
    s.Status = TParallelStatus::Undecided;
    return false;
  }
  s.Window = NewArray<std::uint8_t>(DeflateWindowSize);
  std::atomic<bool> failed{false};
  s.Decoded = s.DecodeNext(failed, ranges - early, [&](std::size_t k) { find(early + k); });
  collect(ranges);
  if (gaveUp.load()) failed.store(true);
  if (!failed.load()) s.Advance();
  if (failed.load() || s.Status != TParallelStatus::Going) {
    s.Status = TParallelStatus::Undecided;
    return false;
  }
  return true;
}

std::size_t TParallelInflateReader::Read(std::uint8_t* dest, std::size_t count) {
  TState& s = *F;
  std::size_t given = 0;
  while (given < count && s.Status == TParallelStatus::Going) {
    if (s.ReadChunk == s.Reading.size()) {
      if (s.Decoded.empty()) {
        // The last batch is read out; its trailer matched.
        s.Reading.clear();
        s.Status = TParallelStatus::Accepted;
        break;
      }
      s.Advance();
      continue;
    }
    const TChunk& c = *s.Reading[s.ReadChunk];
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
    if (s.ReadAt == own) {
      s.Spare.push_back(std::move(s.Reading[s.ReadChunk]));
      ++s.ReadChunk;
      s.ReadAt = 0;
    }
  }
  return given;
}

TParallelStatus TParallelInflateReader::Finish() {
  TState& s = *F;
  while (s.Status == TParallelStatus::Going) {
    s.ReadChunk = s.Reading.size();
    if (s.Decoded.empty()) {
      s.Reading.clear();
      s.Status = TParallelStatus::Accepted;
      break;
    }
    s.Advance();
  }
  return s.Status;
}

TParallelStatus TParallelInflateReader::Status() const { return F->Status; }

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
