// The engine: segments of the input parsed side by side, the true parse
// followed through them, its symbols cut into zlib's blocks, and the blocks
// planned and emitted side by side, all as tasks for one set of threads.
#include "deflate/ZoDeflate.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>
#include <vector>

#include "deflate/ZoDeflateBlocks.h"
#include "deflate/ZoDeflateParse.h"
#include "runtime/Exceptions.h"
#include "runtime/Memory.h"
#include "runtime/Processors.h"

namespace zoimage {

namespace {

// How far into a segment its first loop tops are kept for the parse before
// it to join: the parses meet within a few bytes on most inputs.
constexpr std::uint64_t StitchReach = 4096;
// The true parse's steps between handing its symbols on, when it goes by
// itself.
constexpr std::uint64_t WalkStride = 4 * std::uint64_t{DeflateWindowSize};
// The stretch one task parses: any multiple of the window size works; two
// halve the priming and joining per byte.
constexpr std::uint64_t SegmentSize = 2 * std::uint64_t{DeflateWindowSize};

inline std::uint64_t SymbolLength(const TDeflateSymbol& s) {
  return s.Distance == 0 ? 1 : std::uint64_t{s.Value} + DeflateMinMatch;
}

// One block from the cut to the output.
struct TBlockJob {
  std::vector<TDeflateSymbol> Symbols;
  TDeflateBlock Block{};
  TDeflateBlockPlan Plan;
  std::uint32_t Adler = 1;
  std::uint64_t StartBit = 0;  // from the first bit after the zlib header
  std::uint64_t EndBit = 0;
  std::uint8_t Tail = 0;  // its partial last byte, once emitted
  bool Planned = false;
  bool Placed = false;
  bool Emitted = false;
};

// One stretch of SegmentSize bytes, parsed from a fresh lazy state.
struct TSegment {
  std::unique_ptr<TDeflateParser> Parser;
  std::vector<TDeflateLoopTop> Records;  // its loop tops below its start + StitchReach
  std::int64_t Stitch = -1;              // where its tail joins the next segment's records
  bool Parsed = false;
  bool Skipped = false;  // not parsed: the true parse goes through it anyway
  bool TailTaken = false;
  bool Tailed = false;
};

class TEngine {
 public:
  TEngine(const TDeflateFeed& feed, TMemoryStream* dest, std::int32_t threads, bool discard)
      : FFeed(feed), FDest(dest), FThreads(threads), FDiscard(discard) {
    FCount = (feed.Length + SegmentSize - 1) / SegmentSize;
    FSequential = threads <= 1 || FCount <= 2;
    // A segment in flight holds up to some 450 KiB: as many as a tenth of
    // the input affords, so that the parse runs well ahead of the joining;
    // below 16 MiB (where memory counts less) enough to keep every thread
    // busy.
    const auto t = static_cast<std::uint64_t>(threads);
    const std::uint64_t affordable = feed.Length / (10 * SegmentSize);
    const std::uint64_t least = feed.Length < (std::uint64_t{16} << 20) ? t + 2 : 4;
    FWindow = std::min(4 * t, std::max(affordable, least));
    FBlockLimit = 2 * static_cast<std::size_t>(threads) + 8;
    if (!FSequential) {
      RaisingOutOfMemory([&] { FSegments.resize(FCount); });
    }
  }

  void Run() {
    const std::int64_t base = FDest->Size();
    FFraming.emplace(FDest);
    TakeMemory(base);
    RunParallel(FThreads, FThreads, [&](std::int32_t) { Work(); });
    FFraming->Finish();
  }

 private:
  // What the run needs, taken before any thread starts, so that a run that
  // cannot have it fails before it has started one (and its caller can
  // let zlib write the stream in the memory given back): the room for the
  // longest stream zlib may write, untouched until written, so that the
  // stream never grows (and moves) under blocks emitted into it; the
  // parsers and records of the segments in flight; the jobs and symbol
  // buffers of the blocks in flight. Later takes are only for what goes
  // past those (a true parse that goes through segments by itself).
  void TakeMemory(std::int64_t base) {
    const std::uint64_t bound = ZlibStreamBound(FFeed.Length);
    if (bound >= static_cast<std::uint64_t>(INT64_MAX - base)) RaiseOutOfMemory();
    FDest->Reserve(base + static_cast<std::int64_t>(bound));
    RaisingOutOfMemory([&] {
      FSlides.reserve(FFeed.Length / DeflateWindowSize + 1);
      FOpen.reserve(ZlibBlockSymbols);
      const std::size_t jobs = FBlockLimit + 2;
      FClosedHere.reserve(jobs);
      FSpareJobs.reserve(jobs);
      FWalkSpares.reserve(jobs);
      for (std::size_t i = 0; i < jobs; ++i) {
        FWalkSpares.push_back(std::make_unique<TBlockJob>());
        FWalkSpares.back()->Symbols.reserve(ZlibBlockSymbols);
      }
      if (FSequential) {
        FOwnParser = std::make_unique<TDeflateParser>();
        FOwnParser->ReserveSymbols(WalkStride + DeflateMaxMatch);
        FOwnParser->Start(FFeed, 0);
        return;
      }
      const auto inFlight = static_cast<std::size_t>(FWindow) + 2;
      FPool.reserve(inFlight);
      FSpareRecords.reserve(inFlight);
      for (std::size_t i = 0; i < inFlight; ++i) {
        FPool.push_back(NewParser());
        FSpareRecords.emplace_back();
        FSpareRecords.back().reserve(StitchReach);
      }
    });
  }

  // A segment's parser, with room for its own symbols and a tail's, the
  // most it holds at a time.
  static std::unique_ptr<TDeflateParser> NewParser() {
    auto parser = std::make_unique<TDeflateParser>();
    parser->ReserveSymbols(SegmentSize + 2 * StitchReach);
    return parser;
  }

  enum class TKind { None, Emit, Plan, Walk, Tail, Parse };
  struct TTask {
    TKind Kind = TKind::None;
    std::uint64_t Index = 0;
    TBlockJob* Job = nullptr;     // a block's, found under the lock
    std::uint8_t* Out = nullptr;  // an emitted block's first byte
  };

  // ---- Scheduling

  void Work() {
    std::unique_lock<std::mutex> lock(FLock);
    for (;;) {
      if (FFailed || FDone) return;
      const TTask task = Pick();
      if (task.Kind == TKind::None) {
        if (FRunning == 0) {
          FFailed = true;
          FWake.notify_all();
          throw std::logic_error("deflate engine: no task can run");
        }
        FWake.wait(lock);
        continue;
      }
      ++FRunning;
      // One more thread for the work left: each wakes the next, not all at once.
      if (HasWork()) FWake.notify_one();
      try {
        lock.unlock();
        Execute(task);
        lock.lock();
        --FRunning;
        Complete(task);
      } catch (...) {
        if (!lock.owns_lock()) lock.lock();
        FFailed = true;
        FWake.notify_all();
        throw;
      }
      if (FDone) {
        FWake.notify_all();
      } else if (HasWork()) {
        FWake.notify_one();
      }
    }
  }

  // Whether Pick would find a task, under the lock.
  bool HasWork() const {
    if (FNextEmit < FBlockEnd() && FBlocks[FNextEmit - FBlockFirst]->Placed) return true;
    if (FNextPlan < FBlockEnd()) return true;
    if (FWalkPoked && !FWalkRunning && !FWalkDone && FBlocks.size() < FBlockLimit) return true;
    if (FSequential) return false;
    for (std::uint64_t j = FTailScan; j + 1 < FNextParse; ++j) {
      const TSegment& s = FSegments[j];
      if (!s.TailTaken && s.Parsed && FSegments[j + 1].Parsed) return true;
    }
    return FNextParse < FCount && FNextParse < FTarget + FWindow;
  }

  // While the true parse finds no joints (long matches keep every parse on
  // its own phase), parsing segments of its own is wasted: only every
  // ProbeSpacing-th is parsed, to find out when joints come again.
  void SkipSegments() {
    constexpr std::uint64_t ProbeSpacing = 8;
    while (!FSequential && FNoJoint >= 2 && FNextParse < FCount && FNextParse < FTarget + FWindow &&
           FNextParse % ProbeSpacing != 0) {
      TSegment& s = FSegments[FNextParse];
      s.Skipped = true;
      s.TailTaken = true;
      s.Tailed = true;
      // The segment before it has no records to join.
      if (FNextParse > 0 && !FSegments[FNextParse - 1].TailTaken) {
        TSegment& before = FSegments[FNextParse - 1];
        before.TailTaken = true;
        before.Tailed = true;
        before.Stitch = -1;
      }
      ++FNextParse;
      FWalkPoked = true;
    }
  }

  // The next task, under the lock: the ones that free memory first.
  TTask Pick() {
    SkipSegments();
    if (FNextEmit < FBlockEnd() && Job(FNextEmit).Placed) {
      ++FEmitsRunning;
      TBlockJob& job = Job(FNextEmit);
      return {TKind::Emit, FNextEmit++, &job, FFraming->EmitAt(job.StartBit)};
    }
    if (FNextPlan < FBlockEnd()) {
      TBlockJob& job = Job(FNextPlan);
      return {TKind::Plan, FNextPlan++, &job};
    }
    if (FWalkPoked && !FWalkRunning && !FWalkDone && FBlocks.size() < FBlockLimit) {
      FWalkRunning = true;
      FWalkPoked = false;
      return {TKind::Walk, 0};
    }
    if (FSequential) return {};
    for (std::uint64_t j = FTailScan; j + 1 < FNextParse; ++j) {
      TSegment& s = FSegments[j];
      if (!s.TailTaken && s.Parsed && FSegments[j + 1].Parsed) {
        s.TailTaken = true;
        return {TKind::Tail, j};
      }
    }
    if (FNextParse < FCount && FNextParse < FTarget + FWindow) {
      TSegment& s = FSegments[FNextParse];
      s.Parser = TakeParser();
      if (!FSpareRecords.empty()) {
        s.Records = std::move(FSpareRecords.back());
        FSpareRecords.pop_back();
      } else {
        RaisingOutOfMemory([&] { s.Records.reserve(StitchReach); });
      }
      return {TKind::Parse, FNextParse++};
    }
    return {};
  }

  void Execute(const TTask& task) {
    switch (task.Kind) {
      case TKind::Emit: {
        TBlockJob& job = *task.Job;
        job.Tail = EmitDeflateBlock(job.Block, job.Plan, static_cast<unsigned>(job.StartBit % 8),
                                    task.Out);
        break;
      }
      case TKind::Plan: {
        TBlockJob& job = *task.Job;
        PlanDeflateBlock(job.Block, job.Plan);
        job.Adler = DeflateBlockAdler(job.Block);
        break;
      }
      case TKind::Walk:
        Walk();
        break;
      case TKind::Tail: {
        TSegment& s = FSegments[task.Index];
        const std::uint64_t next = (task.Index + 1) * SegmentSize;
        s.Stitch =
            s.Parser->RunToStitch(next + StitchReach, FSegments[task.Index + 1].Records, next);
        break;
      }
      case TKind::Parse: {
        TSegment& s = FSegments[task.Index];
        const std::uint64_t start = task.Index * SegmentSize;
        s.Records.clear();
        s.Parser->Start(FFeed, start);
        s.Parser->RunRecording(EndOf(start), start + StitchReach, s.Records);
        break;
      }
      case TKind::None:
        break;
    }
  }

  void Complete(const TTask& task) {
    switch (task.Kind) {
      case TKind::Emit:
        --FEmitsRunning;
        Job(task.Index).Emitted = true;
        Join();
        break;
      case TKind::Plan:
        Job(task.Index).Planned = true;
        break;
      case TKind::Walk:
        FWalkRunning = false;
        break;
      case TKind::Tail:
        FSegments[task.Index].Tailed = true;
        FWalkPoked = true;
        break;
      case TKind::Parse:
        FSegments[task.Index].Parsed = true;
        FWalkPoked = true;
        break;
      case TKind::None:
        break;
    }
    Place();
    Sweep();
  }

  // ---- The blocks, under the lock

  std::uint64_t FBlockEnd() const { return FBlockFirst + FBlocks.size(); }
  TBlockJob& Job(std::uint64_t index) { return *FBlocks[index - FBlockFirst]; }

  // Gives planned blocks their place in the stream, in order.
  void Place() {
    while (FNextPlace < FBlockEnd() && Job(FNextPlace).Planned) {
      TBlockJob& job = Job(FNextPlace);
      // Growing may move the stream: not while blocks are emitted into it.
      if (FEmitsRunning > 0 && FFraming->PlacingGrows(job.Plan)) return;
      job.StartBit = FFraming->Place(job.Plan, job.Adler, job.Block.InputLength);
      job.EndBit = FFraming->PlacedBits();
      job.Placed = true;
      ++FNextPlace;
    }
  }

  // Puts the bytes two blocks share together, in order, and frees the
  // blocks done.
  void Join() {
    while (!FBlocks.empty() && FBlocks.front()->Emitted) {
      const TBlockJob& job = *FBlocks.front();
      FFraming->Join(job.StartBit, job.EndBit, job.Tail);
      if (job.Block.Last) FDone = true;
      RaisingOutOfMemory([&] { FSpareJobs.push_back(std::move(FBlocks.front())); });
      FBlocks.pop_front();
      ++FBlockFirst;
    }
  }

  // ---- The cut into blocks, on the walk

  void AddSlides(const TDeflateParser& parser, std::uint64_t from, std::uint64_t to) {
    for (std::uint64_t s : parser.Slides()) {
      if (s >= from && s < to) RaisingOutOfMemory([&] { FSlides.push_back(s); });
    }
  }

  // Symbols that follow the ones added so far; finalLiteral when the last of
  // them is the literal the end of input leaves waiting, which closes no
  // block.
  void AddSymbols(const TDeflateParser& parser, std::size_t from, bool finalLiteral) {
    const std::vector<TDeflateSymbol>& symbols = parser.Symbols();
    const std::size_t to = symbols.size();
    const std::uint64_t end = parser.SymbolsEnd();
    for (std::size_t i = from; i < to;) {
      const std::size_t n = std::min(ZlibBlockSymbols - FOpen.size(), to - i);
      RaisingOutOfMemory(
          [&] { FOpen.insert(FOpen.end(), symbols.data() + i, symbols.data() + i + n); });
      i += n;
      if (FOpen.size() == ZlibBlockSymbols && !(finalLiteral && i == to)) {
        FPosition = i < to ? parser.SymbolStart(i) : end;
        // The step that emitted the last symbol: a literal's loop top is
        // the byte after it, a match's the byte after its start.
        const std::uint64_t length = SymbolLength(symbols[i - 1]);
        Close(length == 1 ? FPosition : FPosition - length + 1, false);
      }
    }
    FPosition = end;
  }

  void Close(std::uint64_t loopTop, bool last) {
    while (FSlideCount < FSlides.size() && FSlides[FSlideCount] <= loopTop) ++FSlideCount;
    // Jobs and their symbol buffers go round: fresh memory only for the
    // most blocks ever in flight.
    std::unique_ptr<TBlockJob> job;
    if (!FWalkSpares.empty()) {
      job = std::move(FWalkSpares.back());
      FWalkSpares.pop_back();
    }
    if (job) {
      std::vector<TDeflateSymbol> symbols = std::move(job->Symbols);
      *job = TBlockJob();
      job->Symbols = std::move(symbols);
    } else {
      job = std::make_unique<TBlockJob>();
    }
    job->Symbols.swap(FOpen);
    FOpen.clear();
    RaisingOutOfMemory([&] { FOpen.reserve(ZlibBlockSymbols); });
    TDeflateBlock& b = job->Block;
    b.Symbols = job->Symbols.data();
    b.SymbolCount = static_cast<std::int32_t>(job->Symbols.size());
    b.Input = FFeed.Data + FBlockStart;
    b.InputLength = static_cast<std::uint32_t>(FPosition - FBlockStart);
    b.StoredAllowed = FBlockStart >= FSlideCount * DeflateWindowSize;
    b.Last = last;
    FBlockStart = FPosition;
    RaisingOutOfMemory([&] { FClosedHere.push_back(std::move(job)); });
  }

  // ---- The true parse

  std::uint64_t EndOf(std::uint64_t start) const {
    return start + SegmentSize < FFeed.Length ? start + SegmentSize : UINT64_MAX;
  }

  // Hands the true parse's symbols so far to the cut, with its slides below
  // slidesTo.
  void Hand(TDeflateParser& truth, std::uint64_t slidesTo) {
    AddSlides(truth, FSlidesFrom, slidesTo);
    AddSymbols(truth, FTruthFrom, truth.Finished() && truth.LastIsFinalLiteral());
    truth.ClearSymbols();
    FTruthFrom = 0;
    FSlidesFrom = slidesTo;
    if (truth.Finished()) Close(FFeed.Length, true);
    // The closed blocks go to the coders under one lock, which also brings
    // back the spare jobs and tells what input no task reads again.
    std::uint64_t discardEnd;
    {
      const std::lock_guard<std::mutex> guard(FLock);
      for (std::unique_ptr<TBlockJob>& job : FClosedHere) {
        RaisingOutOfMemory([&] { FBlocks.push_back(std::move(job)); });
      }
      RaisingOutOfMemory([&] {
        for (std::unique_ptr<TBlockJob>& job : FSpareJobs) FWalkSpares.push_back(std::move(job));
      });
      FSpareJobs.clear();
      discardEnd = FBlocks.empty()
                       ? FBlockStart
                       : static_cast<std::uint64_t>(FBlocks.front()->Block.Input - FFeed.Data);
      const std::uint64_t parsed = FSequential ? truth.Position() : FTailScan * SegmentSize;
      discardEnd = std::min(discardEnd, parsed);
      if (truth.Finished()) FWalkDone = true;
      if (FClosedHere.size() > 1) {
        FWake.notify_all();
      } else if (!FClosedHere.empty()) {
        FWake.notify_one();
      }
    }
    FClosedHere.clear();
    Discard(discardEnd);
  }

  // Gives back the input no task reads again: before the oldest block not
  // yet coded, and a window before the segments still parsed.
  void Discard(std::uint64_t end) {
    constexpr std::uint64_t Step = std::uint64_t{1} << 20;
    if (!FDiscard) return;
    if (end < 2 * DeflateWindowSize + Step) return;
    end -= 2 * DeflateWindowSize;
    if (end < FDiscarded + Step) return;
    DiscardPages(const_cast<std::uint8_t*>(FFeed.Data) + FDiscarded, end - FDiscarded);
    FDiscarded = end;
  }

  // Follows the true parse as far as the segments parsed so far allow.
  void Walk() {
    if (FSequential) {
      FOwnParser->Run(FOwnParser->Position() + WalkStride);
      // A slide at the loop top the parse stops at comes with the next run.
      Hand(*FOwnParser, FOwnParser->Finished() ? UINT64_MAX : FOwnParser->Position());
      const std::lock_guard<std::mutex> guard(FLock);
      FWalkPoked = true;
      return;
    }
    for (;;) {
      TDeflateParser* truth;
      {
        // Blocks wait for coding: they go first.
        const std::lock_guard<std::mutex> guard(FLock);
        if (FBlocks.size() >= FBlockLimit) {
          FWalkPoked = true;
          return;
        }
      }
      bool ownTail;
      std::uint64_t target;
      {
        const std::lock_guard<std::mutex> guard(FLock);
        if (!FStarted) {
          if (!FSegments[0].Parsed) return;
          FStarted = true;
          FTruthSegment = 0;
          FOwnTail = true;
          FTarget = 1;
        }
        const TSegment& t = FSegments[FTruthSegment];
        truth = t.Parser.get();
        ownTail = FOwnTail;
        target = FTarget;
        // A tail still running owns its parser.
        if (ownTail && FTruthSegment + 1 < FCount && !t.Tailed) return;
        if (!truth->Finished() && !ownTail && !FSegments[target].Parsed &&
            !FSegments[target].Skipped) {
          return;
        }
      }
      if (truth->Finished()) {
        Hand(*truth, UINT64_MAX);
        return;
      }
      TSegment& s = FSegments[target];
      const std::uint64_t start = target * SegmentSize;
      std::int64_t stitch = -1;
      if (ownTail) {
        stitch = FSegments[FTruthSegment].Stitch;
      } else if (!s.Skipped) {
        stitch = truth->RunToStitch(start + StitchReach, s.Records, start);
      }
      if (stitch >= 0) {
        const TDeflateLoopTop& r = s.Records[static_cast<std::size_t>(stitch)];
        const std::uint64_t joint = start + r.Offset;
        Hand(*truth, joint);
        const std::lock_guard<std::mutex> guard(FLock);
        RaisingOutOfMemory([&] { FPool.push_back(std::move(FSegments[FTruthSegment].Parser)); });
        FTruthSegment = target;
        FTruthFrom = r.SymbolIndex;
        FOwnTail = true;
        FTarget = target + 1;
        FNoJoint = 0;
      } else if (!truth->Finished()) {
        // No joint: the true parse goes through the segment itself.
        truth->Run(EndOf(start));
        Hand(*truth, truth->Finished() ? UINT64_MAX : truth->Position());
        if (truth->Finished()) return;
        const std::lock_guard<std::mutex> guard(FLock);
        FOwnTail = false;
        FTarget = target + 1;
        ++FNoJoint;
      }
    }
  }

  // ---- Segments, under the lock

  std::unique_ptr<TDeflateParser> TakeParser() {
    if (FPool.empty()) return NewParser();
    std::unique_ptr<TDeflateParser> p = std::move(FPool.back());
    FPool.pop_back();
    return p;
  }

  // Frees what the segments behind the true parse no longer need: a parser
  // once its tail ran and the true parse left it, records once the tail
  // before them ran and the true parse passed them.
  void Sweep() {
    if (FSequential || !FStarted) return;
    while (FTailScan + 1 < FNextParse && FSegments[FTailScan].Tailed && FTailScan + 1 < FTarget) {
      TSegment& s = FSegments[FTailScan];
      if (s.Parser && FTailScan != FTruthSegment) {
        RaisingOutOfMemory([&] { FPool.push_back(std::move(s.Parser)); });
      }
      std::vector<TDeflateLoopTop>& records = FSegments[FTailScan + 1].Records;
      RaisingOutOfMemory([&] { FSpareRecords.push_back(std::move(records)); });
      records = std::vector<TDeflateLoopTop>();
      ++FTailScan;
    }
  }

  TDeflateFeed FFeed;
  TMemoryStream* FDest;
  std::int32_t FThreads;
  bool FDiscard;
  std::uint64_t FDiscarded = 0;  // the input given back
  std::uint64_t FCount = 0;      // segments
  std::uint64_t FWindow = 1;     // segments parsed ahead of the true parse
  bool FSequential = false;

  std::mutex FLock;
  std::condition_variable FWake;
  std::int32_t FRunning = 0;
  bool FFailed = false;
  bool FDone = false;

  // Segments (under the lock but for the tasks' own segment).
  std::vector<TSegment> FSegments;
  std::vector<std::unique_ptr<TDeflateParser>> FPool;
  std::vector<std::vector<TDeflateLoopTop>> FSpareRecords;
  std::uint64_t FNextParse = 0;
  std::uint64_t FTailScan = 0;  // segments before it are swept

  // The true parse (the walk's; FTarget and FTruthSegment read under the lock).
  bool FWalkPoked = true;
  bool FWalkRunning = false;
  bool FWalkDone = false;
  bool FStarted = false;
  std::unique_ptr<TDeflateParser> FOwnParser;  // when it goes by itself
  std::uint64_t FTruthSegment = 0;
  bool FOwnTail = false;       // its result is the segment's own tail's
  std::uint64_t FTarget = 0;   // the segment it joins next
  std::uint64_t FNoJoint = 0;  // segments it went through by itself in a row
  std::size_t FTruthFrom = 0;
  std::uint64_t FSlidesFrom = 0;

  // The cut (the walk's).
  std::vector<TDeflateSymbol> FOpen;
  std::uint64_t FPosition = 0;  // after the last symbol
  std::uint64_t FBlockStart = 0;
  std::vector<std::uint64_t> FSlides;
  std::size_t FSlideCount = 0;

  // Blocks (under the lock).
  std::deque<std::unique_ptr<TBlockJob>> FBlocks;
  std::size_t FBlockLimit = 8;  // blocks in flight before the walk waits
  std::vector<std::unique_ptr<TBlockJob>> FSpareJobs;
  // The walk's own: blocks closed since it last handed them on, and spares.
  std::vector<std::unique_ptr<TBlockJob>> FClosedHere;
  std::vector<std::unique_ptr<TBlockJob>> FWalkSpares;
  std::uint64_t FBlockFirst = 0;  // the index of FBlocks.front()
  std::uint64_t FNextPlan = 0;
  std::uint64_t FNextPlace = 0;
  std::uint64_t FNextEmit = 0;
  std::int32_t FEmitsRunning = 0;
  std::optional<TZlibFraming> FFraming;  // from Run on
};

}  // namespace

bool DeflateEngineWins(std::uint64_t length, std::int32_t threads) {
  return threads > 1 && length >= 8 * DeflateWindowSize;
}

void DeflateFed(const std::uint8_t* data, std::uint64_t length, std::uint64_t feedLength,
                TMemoryStream* dest, std::int32_t threads, bool discardInput) {
  TDeflateFeed feed;
  feed.Data = data;
  feed.Length = length;
  feed.FeedLength = feedLength;
  TEngine(feed, dest, std::max(threads, 1), discardInput).Run();
}

}  // namespace zoimage
