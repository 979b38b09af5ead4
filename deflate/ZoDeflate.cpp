// The engine: the zlib stream zlib 1.2.13 writes at level 9 for an input
// held whole, byte for byte, with the parse and the block coding spread
// over threads.
//
// Words
//
//   loop top  the top of zlib's lazy-match loop (deflate_slow), where one
//             step of the parse begins. A parse's state there is its
//             position, its pending match (length and distance) and whether
//             a literal waits (TDeflateLoopTop).
//   truth     the true parse: the one zlib runs from the input's first byte.
//             Its symbols, and only its, make the stream.
//   segment   SegmentSize bytes of the input (two windows), parsed by one
//             task from a fresh state as if it were the truth there.
//   records   the states of a segment's loop tops in its first StitchReach
//             bytes, kept by the task that parsed it.
//   stitch    a parse running on past its end into the next segment until
//             it stands at a loop top in the state of one of that segment's
//             records; that loop top is the joint.
//   tail      the stitch of a segment's own parse into the next segment's
//             records (a Tail task), run once both are parsed.
//   walk      the one task that follows the truth through the segments in
//             order, from joint to joint, and hands its symbols to the cut.
//   cut       the walk's division of the truth's symbols into zlib's blocks:
//             one every ZlibBlockSymbols symbols, as zlib's symbol buffer
//             fills, and one at the end.
//   poked     the walk has something new to go on (a segment parsed or
//             skipped, a tail run, blocks coded so that it may cut more).
//   place     a planned block's first bit in the stream, given in order.
//   seal      an emitted block's first byte taking the partial last byte of
//             the blocks before it; blocks are sealed in order.
//
// Why a stitch proves that two parses agree
//
// A parse that starts at a window multiple primes its hash chains from the
// window before its start (level 9 inserts every position, and no match
// reaches further back than a window), and what zlib has read by a loop top
// depends on the loop top and the feeding, not on the steps before it
// (where it could, nothing decides on it before the next slide). So at
// every loop top of a segment's parse its chains, window and lookahead are
// those of the truth at the same loop top; only its lazy-match state may
// differ, since it started fresh. Each step is a function of exactly these.
// Once the truth stands at a loop top in the state a segment's parse
// recorded there, every step after is the same in both: from the joint on,
// the segment's symbols and slides are the truth's. At a joint the walk
// hands on the truth's symbols up to it and goes on with the segment's
// parser, whose symbols from the joint on are there already, as is its
// tail's stitch into the segment after. Where no record matches within
// StitchReach (long matches keep parses on their own phase), the truth goes
// through the segment by itself; while it keeps doing so, only every eighth
// segment is parsed (SkipSegments). In a run, where every step is a match of
// 258 one pattern back, the parser takes its steps without searching, so the
// truth goes through it by itself at the speed of a comparison.
//
// Tasks, and what runs side by side
//
//   Parse  segment k from a fresh state, keeping its records: any number side
//          by side, up to FParseAhead segments ahead of the truth.
//   Tail   segment k's stitch into k + 1, once both are parsed: side by side
//          with anything.
//   Walk   one at a time, in input order: the truth from joint to joint,
//          its symbols into the cut, the blocks closed to the coders.
//   Plan   a block's trees and coding, a pure function of the block: side by
//          side.
//   Emit   a placed block's bits into its place in the stream: side by side,
//          since blocks share at most a byte and that byte is left to the
//          seal.
//
// Under the lock and in order: placing planned blocks (a block's place is
// the end of the one before) and sealing emitted ones, then recycling them.
// Pick takes the tasks that free memory first: Emit, Plan, Walk, Tail, Parse;
// the one decision of what may run is FindTask's. A task in flight always
// makes the next one possible, so a thread waits only while another works.
//
// With one thread, or an input of two segments or less, nothing is parsed
// apart: the walk runs the truth itself, WalkStride bytes a time, and the
// blocks are still planned and emitted as tasks.
//
// What bounds memory
//
// The stream's room, the longest zlib may write, so that it never grows (and
// moves) under blocks being emitted; FParseAhead + 2 parsers with their records
// and symbols; FBlockLimit blocks between the cut and the seal (the walk
// waits while that many are in flight). All of it is taken before the first
// thread starts (TakeMemory) and goes round through spares, so a run that
// cannot have it fails before it starts, and its caller can let zlib write
// the same stream instead. With discard, the input's pages are given back as
// the walk hands symbols on: those before the oldest block not yet coded
// and more than two windows before the first segment not yet swept (a parse
// primes from the window before its start, and its tail reads the next).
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
#include "runtime/Assert.h"
#include "runtime/Exceptions.h"
#include "runtime/Memory.h"
#include "runtime/Processors.h"

namespace zoimage {

namespace {

// How far into a segment its first loop tops are kept for the parse before
// it to stitch into: the parses meet within a few bytes on most inputs.
constexpr std::uint64_t StitchReach = 4096;
// The true parse's steps between handing its symbols on, when it goes by
// itself.
constexpr std::uint64_t WalkStride = 4 * std::uint64_t{DeflateWindowSize};
// The stretch one task parses: any multiple of the window size works; two
// halve the priming and stitching per byte.
constexpr std::uint64_t SegmentSize = 2 * std::uint64_t{DeflateWindowSize};
// Final bytes handed to a sink at a time, at least: few calls, yet the first
// comes soon.
constexpr std::int64_t HandStep = std::int64_t{1} << 20;

inline std::uint64_t SymbolLength(const TDeflateSymbol& s) {
  return s.Distance == 0 ? 1 : std::uint64_t{s.Value} + DeflateMinMatch;
}

// A block's life, each step under the lock (the work of Planning and
// Emitting outside it).
enum class TBlockState : std::uint8_t {
  Closed,    // cut by the walk, handed to the coders      -> Planning (Pick)
  Planning,  // a Plan task builds its trees               -> Planned
  Planned,   // waits for the blocks before it to be placed -> Placed (Place)
  Placed,    // its bits' place in the stream is known     -> Emitting (Pick)
  Emitting,  // an Emit task writes its bits               -> Emitted
  Emitted,   // waits for the blocks before it to be sealed; sealed, it goes
             // back to the walk's spares as Closed
};

// One block from the cut to the output.
struct TBlockJob {
  std::vector<TDeflateSymbol> Symbols;
  TDeflateBlock Block{};
  TDeflateBlockPlan Plan;
  std::uint32_t Adler = 1;
  std::uint64_t StartBit = 0;  // from the first bit after the zlib header
  std::uint64_t EndBit = 0;
  std::uint8_t EndByte = 0;  // its partial last byte, once emitted
  TBlockState State = TBlockState::Closed;
};

// A segment's parse.
enum class TParseState : std::uint8_t {
  Waiting,  // not yet taken                               -> Parsing, Skipped
  Parsing,  // a Parse task parses it                      -> Parsed
  Parsed,   // its records and symbols stand (final)
  Skipped,  // never parsed: the truth goes through it by itself (final)
};

// A segment's tail: its stitch into the next segment.
enum class TTailState : std::uint8_t {
  Waiting,  // -> Running once it and the next are Parsed; -> Done when the
            //    next (or itself) is Skipped, with no stitch to look for
  Running,  // a Tail task runs its parser on into the next -> Done
  Done,     // Stitch holds what it found (final)
};

// One stretch of SegmentSize bytes, parsed from a fresh lazy state.
struct TSegment {
  std::unique_ptr<TDeflateParser> Parser;
  std::vector<TDeflateLoopTop> Records;  // its loop tops below its start + StitchReach
  std::int64_t Stitch = -1;  // the next segment's record its tail stitched into, -1 none
  TParseState Parse = TParseState::Waiting;
  TTailState Tail = TTailState::Waiting;
};

// The walk, under the lock.
enum class TWalkState : std::uint8_t {
  Idle,          // nothing new since it last stopped        -> Poked
  Poked,         // something new: a Walk task may run       -> Running (Pick)
  Running,       // a Walk task follows the truth            -> Idle, RunningPoked, Done
  RunningPoked,  // poked while it runs: runs again after    -> Poked, Done
  Done,          // the truth is finished and handed on (final)
};

// Where the truth stands, for the walk.
enum class TTruthState : std::uint8_t {
  Unstarted,  // waits for the first segment's parse          -> Stitched
  Stitched,   // in FTruthSegment, entered at a joint (or at the start):
              // that segment's tail tells its stitch into the next
              //                                                -> Stitched, Alone
  Alone,      // went through the last segment by itself: it looks for the
              // stitch into the next itself                   -> Stitched, Alone
};

// The run, under the lock.
enum class TRunState : std::uint8_t {
  Running,  // -> Done once the last block is sealed; -> Failed when a task fails
  Done,
  Failed,
};

class TEngine {
 public:
  // Takes the run's memory; the input may come later, at Run. IN: dest's
  // size stays as it is until Run.
  TEngine(const TDeflateFeed& feed, TMemoryStream* dest, std::int32_t threads, bool discard)
      : FFeed(feed), FDest(dest), FBase(dest->Size()), FThreads(threads), FDiscard(discard) {
    FSegmentCount = (feed.Length + SegmentSize - 1) / SegmentSize;
    FSequential = threads <= 1 || FSegmentCount <= 2;
    // A segment in flight holds up to some 450 KiB: as many as a tenth of
    // the input affords, so that the parse runs well ahead of the joining;
    // below 16 MiB (where memory counts less) enough to keep every thread
    // busy.
    const auto t = static_cast<std::uint64_t>(threads);
    const std::uint64_t affordable = feed.Length / (10 * SegmentSize);
    const std::uint64_t least = feed.Length < (std::uint64_t{16} << 20) ? t + 2 : 4;
    FParseAhead = std::min(4 * t, std::max(affordable, least));
    FBlockLimit = 2 * static_cast<std::size_t>(threads) + 8;
    if (!FSequential) {
      RaisingOutOfMemory([&] { FSegments.resize(FSegmentCount); });
    }
    TakeMemory(FBase);
  }

  void Run(const std::uint8_t* data, const TDeflateRun::TSink& sink) {
    ZO_ASSERT(FDest->Size() == FBase, "the stream's room was taken at its end");
    FFeed.Data = data;
    FSink = sink;
    FHandedEnd = FBase;
    FFraming.emplace(FDest);
    if (FSequential) FOwnParser->Start(FFeed, 0);
    RunParallel(FThreads, FThreads, [&](std::int32_t) { Work(); });
    ZO_ASSERT(FRun == TRunState::Done && FBlocks.empty(), "every placed block is sealed");
    FFraming->Finish();
  }

  std::uint64_t Handed() const { return static_cast<std::uint64_t>(FHandedEnd - FBase); }

 private:
  // What the run needs, taken before any thread starts (see the top of the
  // file): the stream's room, untouched until written; the parsers and
  // records of the segments in flight; the jobs and symbol buffers of the
  // blocks in flight. Later takes are only for what goes past those (a
  // truth that goes through segments by itself).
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
        return;
      }
      const auto inFlight = static_cast<std::size_t>(FParseAhead) + 2;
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

  enum class TKind { None, Emit, Hand, Plan, Walk, Tail, Parse };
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
      if (FRun != TRunState::Running) return;
      const TTask task = Pick();
      if (task.Kind == TKind::None) {
        ZO_ASSERT(FRunning > 0, "a task in flight makes the next one possible");
        if (FRunning == 0) {
          // Other builds fail the run rather than wait for ever.
          FRun = TRunState::Failed;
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
        FRun = TRunState::Failed;
        FWake.notify_all();
        throw;
      }
      if (FRun == TRunState::Done) {
        FWake.notify_all();
      } else if (HasWork()) {
        FWake.notify_one();
      }
    }
  }

  // The one decision of what may run next, under the lock, changing
  // nothing: the tasks that free memory first. Pick takes what it finds;
  // HasWork only asks.
  TTask FindTask() const {
    if (FNextEmit < FBlockEnd() && Job(FNextEmit).State == TBlockState::Placed) {
      return {TKind::Emit, FNextEmit};
    }
    if (FSink && !FHanding && FFraming->FinalEnd() - FHandedEnd >= HandStep) {
      return {TKind::Hand, 0};
    }
    if (FNextPlan < FBlockEnd()) return {TKind::Plan, FNextPlan};
    if (FWalk == TWalkState::Poked && FBlocks.size() < FBlockLimit) return {TKind::Walk, 0};
    if (FSequential) return {};
    for (std::uint64_t j = FTailScan; j + 1 < FNextParse; ++j) {
      const TSegment& s = FSegments[j];
      if (s.Tail == TTailState::Waiting && s.Parse == TParseState::Parsed &&
          FSegments[j + 1].Parse == TParseState::Parsed) {
        return {TKind::Tail, j};
      }
    }
    if (FNextParse < FSegmentCount && FNextParse < FTarget + FParseAhead)
      return {TKind::Parse, FNextParse};
    return {};
  }

  bool HasWork() const { return FindTask().Kind != TKind::None; }

  // The next task, taken, under the lock.
  TTask Pick() {
    SkipSegments();
    TTask task = FindTask();
    switch (task.Kind) {
      case TKind::Emit: {
        TBlockJob& job = Job(task.Index);
        job.State = TBlockState::Emitting;
        ++FEmitsRunning;
        ++FNextEmit;
        task.Job = &job;
        task.Out = FFraming->EmitAt(job.StartBit);
        break;
      }
      case TKind::Hand:
        FHanding = true;
        task.Index = static_cast<std::uint64_t>(FFraming->FinalEnd() - FHandedEnd);
        task.Out = FDest->Memory() + FHandedEnd;
        break;
      case TKind::Plan: {
        TBlockJob& job = Job(task.Index);
        ZO_ASSERT(job.State == TBlockState::Closed, "blocks are planned once, in order");
        job.State = TBlockState::Planning;
        ++FNextPlan;
        task.Job = &job;
        break;
      }
      case TKind::Walk:
        FWalk = TWalkState::Running;
        break;
      case TKind::Tail:
        FSegments[task.Index].Tail = TTailState::Running;
        break;
      case TKind::Parse: {
        TSegment& s = FSegments[task.Index];
        ZO_ASSERT(s.Parse == TParseState::Waiting && !s.Parser, "segments are parsed once");
        s.Parser = TakeParser();
        if (!FSpareRecords.empty()) {
          s.Records = std::move(FSpareRecords.back());
          FSpareRecords.pop_back();
        } else {
          RaisingOutOfMemory([&] { s.Records.reserve(StitchReach); });
        }
        s.Parse = TParseState::Parsing;
        ++FNextParse;
        break;
      }
      case TKind::None:
        break;
    }
    return task;
  }

  // Poked: Idle -> Poked, Running -> RunningPoked; otherwise as it is.
  void Poke() {
    if (FWalk == TWalkState::Idle) {
      FWalk = TWalkState::Poked;
    } else if (FWalk == TWalkState::Running) {
      FWalk = TWalkState::RunningPoked;
    }
  }

  // While the truth finds no joints (long matches keep every parse on its
  // own phase), parsing segments of its own is wasted: only every
  // ProbeSpacing-th is parsed, to find out when joints come again.
  void SkipSegments() {
    constexpr std::uint64_t ProbeSpacing = 8;
    while (!FSequential && FNoJoint >= 2 && FNextParse < FSegmentCount &&
           FNextParse < FTarget + FParseAhead && FNextParse % ProbeSpacing != 0) {
      TSegment& s = FSegments[FNextParse];
      s.Parse = TParseState::Skipped;
      s.Tail = TTailState::Done;
      // The segment before it has no records to stitch into.
      if (FNextParse > 0 && FSegments[FNextParse - 1].Tail == TTailState::Waiting) {
        TSegment& before = FSegments[FNextParse - 1];
        before.Tail = TTailState::Done;
        before.Stitch = -1;
      }
      ++FNextParse;
      Poke();
    }
  }

  void Execute(const TTask& task) {
    switch (task.Kind) {
      case TKind::Emit: {
        TBlockJob& job = *task.Job;
        job.EndByte = EmitDeflateBlock(job.Block, job.Plan, static_cast<unsigned>(job.StartBit % 8),
                                       task.Out);
        break;
      }
      case TKind::Hand:
        FSink(task.Out, task.Index);
        break;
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
        ZO_ASSERT(Job(task.Index).State == TBlockState::Emitting, "an emitted block was emitting");
        Job(task.Index).State = TBlockState::Emitted;
        Seal();
        break;
      case TKind::Hand:
        FHanding = false;
        FHandedEnd += static_cast<std::int64_t>(task.Index);
        break;
      case TKind::Plan:
        ZO_ASSERT(Job(task.Index).State == TBlockState::Planning, "a planned block was planning");
        Job(task.Index).State = TBlockState::Planned;
        break;
      case TKind::Walk:
        ZO_ASSERT(FWalk == TWalkState::Running || FWalk == TWalkState::RunningPoked ||
                      FWalk == TWalkState::Done,
                  "one walk runs at a time");
        if (FWalk == TWalkState::Running) {
          FWalk = TWalkState::Idle;
        } else if (FWalk == TWalkState::RunningPoked) {
          FWalk = TWalkState::Poked;
        }
        break;
      case TKind::Tail:
        ZO_ASSERT(FSegments[task.Index].Tail == TTailState::Running, "a tail ends once");
        FSegments[task.Index].Tail = TTailState::Done;
        Poke();
        break;
      case TKind::Parse:
        ZO_ASSERT(FSegments[task.Index].Parse == TParseState::Parsing, "a parse ends once");
        FSegments[task.Index].Parse = TParseState::Parsed;
        Poke();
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
  const TBlockJob& Job(std::uint64_t index) const { return *FBlocks[index - FBlockFirst]; }

  // Gives planned blocks their place in the stream, in order.
  void Place() {
    while (FNextPlace < FBlockEnd() && Job(FNextPlace).State == TBlockState::Planned) {
      TBlockJob& job = Job(FNextPlace);
      // Growing may move the stream: not while blocks are emitted into it
      // or its bytes handed on.
      if ((FEmitsRunning > 0 || FHanding) && FFraming->PlacingGrows(job.Plan)) return;
      job.StartBit = FFraming->Place(job.Plan, job.Adler, job.Block.InputLength);
      job.EndBit = FFraming->PlacedBits();
      job.State = TBlockState::Placed;
      ++FNextPlace;
    }
  }

  // Seals the emitted blocks at the front, in order, and hands them back to
  // the walk's spares.
  void Seal() {
    while (!FBlocks.empty() && FBlocks.front()->State == TBlockState::Emitted) {
      const TBlockJob& job = *FBlocks.front();
      FFraming->Seal(job.StartBit, job.EndBit, job.EndByte);
      if (job.Block.Last) FRun = TRunState::Done;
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
      if (truth.Finished()) FWalk = TWalkState::Done;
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
    constexpr std::size_t Step = std::size_t{1} << 20;
    if (!FDiscard) return;
    if (end < 2 * DeflateWindowSize + Step) return;
    end -= 2 * DeflateWindowSize;
    DiscardPagesBefore(const_cast<std::uint8_t*>(FFeed.Data), static_cast<std::size_t>(end), Step,
                       FDiscarded);
  }

  // Follows the true parse as far as the segments parsed so far allow.
  void Walk() {
    if (FSequential) {
      FOwnParser->Run(FOwnParser->Position() + WalkStride);
      // A slide at the loop top the parse stops at comes with the next run.
      Hand(*FOwnParser, FOwnParser->Finished() ? UINT64_MAX : FOwnParser->Position());
      const std::lock_guard<std::mutex> guard(FLock);
      Poke();
      return;
    }
    for (;;) {
      TDeflateParser* truth;
      {
        // Blocks wait for coding: they go first.
        const std::lock_guard<std::mutex> guard(FLock);
        if (FBlocks.size() >= FBlockLimit) {
          Poke();
          return;
        }
      }
      TTruthState state;
      std::uint64_t target;
      {
        const std::lock_guard<std::mutex> guard(FLock);
        if (FTruth == TTruthState::Unstarted) {
          if (FSegments[0].Parse != TParseState::Parsed) return;
          FTruth = TTruthState::Stitched;
          FTruthSegment = 0;
          FTarget = 1;
        }
        const TSegment& t = FSegments[FTruthSegment];
        truth = t.Parser.get();
        state = FTruth;
        target = FTarget;
        // A tail still running owns its parser.
        if (state == TTruthState::Stitched && FTruthSegment + 1 < FSegmentCount &&
            t.Tail != TTailState::Done) {
          return;
        }
        if (!truth->Finished() && state == TTruthState::Alone &&
            FSegments[target].Parse != TParseState::Parsed &&
            FSegments[target].Parse != TParseState::Skipped) {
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
      if (state == TTruthState::Stitched) {
        stitch = FSegments[FTruthSegment].Stitch;
      } else if (s.Parse != TParseState::Skipped) {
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
        FTruth = TTruthState::Stitched;
        FTarget = target + 1;
        FNoJoint = 0;
      } else if (!truth->Finished()) {
        // No joint: the true parse goes through the segment itself.
        truth->Run(EndOf(start));
        Hand(*truth, truth->Finished() ? UINT64_MAX : truth->Position());
        if (truth->Finished()) return;
        const std::lock_guard<std::mutex> guard(FLock);
        FTruth = TTruthState::Alone;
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
    if (FSequential || FTruth == TTruthState::Unstarted) return;
    while (FTailScan + 1 < FNextParse && FSegments[FTailScan].Tail == TTailState::Done &&
           FTailScan + 1 < FTarget) {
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
  std::int64_t FBase;  // dest's size before the stream
  TDeflateRun::TSink FSink;
  std::int64_t FHandedEnd = 0;  // dest's bytes before it are handed to the sink
  bool FHanding = false;        // a Hand task runs
  std::int32_t FThreads;
  bool FDiscard;
  std::size_t FDiscarded = 0;       // the input given back
  std::uint64_t FSegmentCount = 0;  // segments
  std::uint64_t FParseAhead = 1;    // segments parsed ahead of the true parse
  bool FSequential = false;

  std::mutex FLock;
  std::condition_variable FWake;
  std::int32_t FRunning = 0;  // tasks in flight
  TRunState FRun = TRunState::Running;

  // Segments (under the lock but for the tasks' own segment).
  std::vector<TSegment> FSegments;
  std::vector<std::unique_ptr<TDeflateParser>> FPool;
  std::vector<std::vector<TDeflateLoopTop>> FSpareRecords;
  std::uint64_t FNextParse = 0;
  std::uint64_t FTailScan = 0;  // segments before it are swept

  // The truth (the walk's; FTruth, FTarget and FTruthSegment read under the
  // lock).
  TWalkState FWalk = TWalkState::Poked;
  TTruthState FTruth = TTruthState::Unstarted;
  std::unique_ptr<TDeflateParser> FOwnParser;  // with nothing parsed apart
  std::uint64_t FTruthSegment = 0;
  std::uint64_t FTarget = 0;   // the segment it stitches into next
  std::uint64_t FNoJoint = 0;  // segments it went through by itself in a row
  std::size_t FTruthFrom = 0;
  std::uint64_t FSlidesFrom = 0;

  // The cut (the walk's).
  std::vector<TDeflateSymbol> FOpen;
  std::uint64_t FPosition = 0;  // after the last symbol
  std::uint64_t FBlockStart = 0;
  std::vector<std::uint64_t> FSlides;
  std::size_t FSlideCount = 0;

  // Blocks (under the lock), from the cut to the seal.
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

struct TDeflateRun::TState {
  TEngine Engine;
};

TDeflateRun::TDeflateRun(std::uint64_t length, std::uint64_t feedLength, TMemoryStream* dest,
                         std::int32_t threads, bool discardInput) {
  TDeflateFeed feed;
  feed.Length = length;
  feed.FeedLength = feedLength;
  FState = RaisingOutOfMemory([&] {
    return std::unique_ptr<TState>(
        new TState{TEngine(feed, dest, std::max(threads, 1), discardInput)});
  });
}

TDeflateRun::~TDeflateRun() = default;

void TDeflateRun::Run(const std::uint8_t* data, const TSink& sink) {
  FState->Engine.Run(data, sink);
}

std::uint64_t TDeflateRun::Handed() const { return FState->Engine.Handed(); }

void DeflateFed(const std::uint8_t* data, std::uint64_t length, std::uint64_t feedLength,
                TMemoryStream* dest, std::int32_t threads, bool discardInput) {
  TDeflateRun(length, feedLength, dest, threads, discardInput).Run(data, nullptr);
}

}  // namespace zoimage
