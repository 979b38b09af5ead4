// The level-9 lazy parse, following deflate_slow, fill_window and
// longest_match of zlib 1.2.13 in input positions instead of a copied window.
#include "deflate/ZoDeflateParse.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <new>

#include "runtime/Assert.h"
#include "runtime/Exceptions.h"
#include "runtime/Memory.h"

namespace zoimage {

namespace {

constexpr std::uint32_t MinMatch = DeflateMinMatch;
constexpr std::uint32_t MaxMatch = DeflateMaxMatch;
constexpr std::uint32_t MinLookahead = ZlibMinLookahead;
constexpr std::uint32_t WindowMask = DeflateWindowSize - 1;
// The farthest a match may reach back: zlib keeps a lookahead's room.
constexpr std::uint64_t MaxDistance = ZlibMaxDistance;
// zlib's window holds two window sizes; it slides by one when the loop top
// comes this far into it.
constexpr std::uint64_t SlideAt = std::uint64_t{DeflateWindowSize} + MaxDistance;
constexpr std::uint64_t WindowBytes = 2 * std::uint64_t{DeflateWindowSize};
constexpr std::uint32_t HashSize = 1u << 15;
// Level 9.
constexpr std::uint32_t GoodLength = 32;
constexpr std::uint32_t MaxLazy = 258;
constexpr std::uint32_t NiceLength = 258;
constexpr std::uint32_t MaxChain = 4096;
// A match of MinMatch farther back than this is not worth its distance code.
constexpr std::uint64_t TooFar = 4096;
// The shortest run whose steps are taken without the chains: building them
// again costs about a window of insertions.
constexpr std::uint64_t StaleWorth = 2 * std::uint64_t{DeflateWindowSize};

// zlib's rolling hash over 5-bit shifts leaves exactly three bytes in it.
inline std::uint32_t HashAt(const std::uint8_t* p) {
  return ((std::uint32_t{p[0]} << 10) ^ (std::uint32_t{p[1]} << 5) ^ p[2]) & (HashSize - 1);
}

inline std::uint16_t Load16(const std::uint8_t* p) {
  std::uint16_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

inline std::uint64_t Load64(const std::uint8_t* p) {
  std::uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// How many bytes of a and b agree, up to limit.
inline std::uint32_t CommonLength(const std::uint8_t* a, const std::uint8_t* b,
                                  std::uint32_t limit) {
  std::uint32_t n = 0;
  while (n + 8 <= limit) {
    const std::uint64_t x = Load64(a + n) ^ Load64(b + n);
    if (x != 0) {
      if constexpr (std::endian::native == std::endian::little) {
        return n + static_cast<std::uint32_t>(std::countr_zero(x)) / 8;
      } else {
        return n + static_cast<std::uint32_t>(std::countl_zero(x)) / 8;
      }
    }
    n += 8;
  }
  while (n < limit && a[n] == b[n]) ++n;
  return n;
}

struct TNoWatch {
  bool operator()(const TDeflateParser&, std::uint64_t, std::uint32_t, std::uint64_t, bool) {
    return false;
  }
};

}  // namespace

std::uint64_t TDeflateFeed::CallEnd(std::uint64_t position) const {
  const std::uint64_t call = std::max<std::uint64_t>(FeedLength, 1);
  return std::min(position / call * call + call, Length);
}

TDeflateParser::TDeflateParser()
    : FHead(NewArray<std::uint16_t>(HashSize)), FPrev(NewArray<std::uint16_t>(DeflateWindowSize)) {}

void TDeflateParser::Start(const TDeflateFeed& feed, std::uint64_t start) {
  ZO_ASSERT(start == 0 || (start % DeflateWindowSize == 0 && start < feed.Length),
            "a parse starts at 0 or at a window multiple inside the input");
  FFeed = feed;
  FStart = start;
  FPosition = start;
  FBase = start > 0 ? start - DeflateWindowSize : 0;
  FFinishing = false;
  FFinished = false;
  FFinalLiteral = false;
  FAvailable = false;
  FMatchLength = MinMatch - 1;
  FMatchStart = 0;
  FRunDistance = 0;
  FRunPrimitive = false;
  FStale = false;
  FScanDistance = 0;
  ClearSymbols();
  FSlides.clear();
  std::fill_n(FHead.get(), HashSize, 0);
  std::fill_n(FPrev.get(), DeflateWindowSize, 0);
  // Level 9 inserts every position that has three bytes, so the chains at
  // start are those of the window before it; window index 0 means none.
  const std::uint64_t primeEnd = std::min(start, feed.Length >= 2 ? feed.Length - 2 : 0);
  for (std::uint64_t q = FBase + 1; q < primeEnd; ++q) Insert(q);
  // What deflate has read by a loop top at start: the calls up to a full
  // lookahead past it. Earlier loop tops read no further; the difference
  // decides nothing before the next slide.
  FFedEnd = start;
  FReadEnd = start;
  while (FFedEnd < feed.Length && FFedEnd < start + MinLookahead) {
    FFedEnd = feed.CallEnd(FFedEnd);
  }
  FReadEnd = std::min(FFedEnd, FBase + WindowBytes);
}

inline void TDeflateParser::Insert(std::uint64_t position) {
  const std::uint32_t h = HashAt(FFeed.Data + position);
  const auto index = static_cast<std::uint16_t>(position - FBase);
  FPrev[index & WindowMask] = FHead[h];
  FHead[h] = index;
}

// Every symbol begins at the byte before the loop top that emits it.
inline void TDeflateParser::Emit(std::uint16_t distance, std::uint8_t value) {
  if (FSymbols.size() % CheckpointSpacing == 0) FCheckpoints.push_back(FPosition - 1);
  FSymbols.push_back(TDeflateSymbol{distance, value});
}

void TDeflateParser::ReserveSymbols(std::uint64_t count) {
  FSymbols.reserve(count);
  FCheckpoints.reserve(count / CheckpointSpacing + 1);
}

void TDeflateParser::ClearSymbols() {
  FSymbols.clear();
  FCheckpoints.clear();
}

std::uint64_t TDeflateParser::SymbolStart(std::size_t index) const {
  std::size_t i = index / CheckpointSpacing * CheckpointSpacing;
  std::uint64_t position = FCheckpoints[index / CheckpointSpacing];
  for (; i < index; ++i) {
    position += FSymbols[i].Distance == 0 ? 1 : std::uint64_t{FSymbols[i].Value} + MinMatch;
  }
  return position;
}

void TDeflateParser::Slide() {
  FBase += DeflateWindowSize;
  FSlides.push_back(FPosition);
  auto down = [](std::uint16_t* p, std::uint32_t n) {
    for (std::uint32_t i = 0; i < n; ++i) {
      p[i] = static_cast<std::uint16_t>(p[i] >= DeflateWindowSize ? p[i] - DeflateWindowSize : 0);
    }
  };
  // Stale chains are built afresh before they are read.
  if (FStale) return;
  down(FHead.get(), HashSize);
  down(FPrev.get(), DeflateWindowSize);
}

// Whether the step at a loop top with nothing pending finds a match of 258
// one pattern back, as zlib's search would: the bytes from a pattern before
// the loop top to 258 after it repeat a pattern of FRunDistance bytes that is
// no power of a shorter one, so no nearer position starts 258 equal bytes
// (two periods over 258 + e bytes would give a shorter one), and the chains
// hold the pattern's position (every position after the window's base is
// inserted), which the search reaches within its first 258 candidates.
// Away from the end, so that the lookahead is full at this step and the
// next, and the next inserts its whole match. Chains are let go stale only
// for a run long enough to pay for building them again.
bool TDeflateParser::RunGoesOn() {
  const std::uint64_t d = FRunDistance;
  if (FPosition + MaxMatch + MinLookahead > FFeed.Length || FPosition - d <= FBase) return false;
  if (!RunReaches(FStale ? MaxMatch : StaleWorth)) return false;
  if (!FRunPrimitive) {
    const std::uint8_t* pattern = FFeed.Data + FPosition - d;
    for (std::uint64_t g = 1; g < d; ++g) {
      if (d % g == 0 && std::memcmp(pattern, pattern + g, d - g) == 0) return false;
    }
    FRunPrimitive = true;
  }
  return true;
}

// Whether every byte from the loop top to need bytes past it repeats the
// one FRunDistance before it. The bytes compared so far are kept, so that
// each run is compared once, a step at a time.
bool TDeflateParser::RunReaches(std::uint64_t need) {
  constexpr std::uint64_t ScanStep = std::uint64_t{1} << 16;
  if (FRunDistance != FScanDistance || FPosition < FScanFrom || FPosition > FScanEnd) {
    FScanDistance = FRunDistance;
    FScanFrom = FScanEnd = FPosition;
    FScanBroken = false;
  }
  const std::uint64_t end = std::min(FPosition + need, FFeed.Length);
  while (FScanEnd < end && !FScanBroken) {
    const auto n = static_cast<std::uint32_t>(std::min(ScanStep, FFeed.Length - FScanEnd));
    const std::uint8_t* p = FFeed.Data + FScanEnd;
    const std::uint32_t same = CommonLength(p, p - FScanDistance, n);
    FScanEnd += same;
    FScanBroken = same < n;
  }
  return FScanEnd >= FPosition + need;
}

// A run's steps, at a loop top where a run is under way: true when it took
// the step. Otherwise the chains are whole again for the step to come.
bool TDeflateParser::RunStep() {
  if (FStale && FMatchLength == MaxMatch) {
    // The second step of a run's pair: no search (the pending match is
    // 258), only insertions, which the chains built afresh make up for.
    ZO_ASSERT(FAvailable && FPosition - 1 - FMatchStart == FRunDistance,
              "a run's match waits one step");
    Emit(static_cast<std::uint16_t>(FRunDistance), MaxMatch - MinMatch);
    FAvailable = false;
    FMatchLength = MinMatch - 1;
    FPosition += MaxMatch - 1;
    return true;
  }
  if (FMatchLength == MinMatch - 1 && !FAvailable && RunGoesOn()) {
    FMatchLength = MaxMatch;
    FMatchStart = FPosition - FRunDistance;
    FAvailable = true;
    ++FPosition;
    FStale = true;
    return true;
  }
  FRunDistance = 0;
  if (FStale) Reprime();
  return false;
}

// The chains the parse from the input's first byte has at this loop top: the
// positions after the window's base (its first byte is never a candidate)
// up to here, from a window back; those further back no search reaches.
void TDeflateParser::Reprime() {
  FStale = false;
  std::fill_n(FHead.get(), HashSize, 0);
  std::fill_n(FPrev.get(), DeflateWindowSize, 0);
  const std::uint64_t from =
      std::max(FBase + 1, FPosition > DeflateWindowSize ? FPosition - DeflateWindowSize : 0);
  for (std::uint64_t q = from; q < FPosition; ++q) Insert(q);
}

// deflate_slow's refill at a loop top short of lookahead: fill_window, and
// while not finishing, the next deflate call whenever the lookahead stays
// short. False when no byte is left.
bool TDeflateParser::FillWindow() {
  for (;;) {
    do {
      if (FPosition - FBase >= SlideAt) Slide();
      if (FFedEnd == FReadEnd) break;
      FReadEnd = std::min(FFedEnd, FBase + WindowBytes);
    } while (FReadEnd - FPosition < MinLookahead && FFedEnd != FReadEnd);
    if (FReadEnd - FPosition >= MinLookahead || FFinishing) break;
    if (FFedEnd == FFeed.Length) {
      FFinishing = true;
    } else {
      FFedEnd = FFeed.CallEnd(FFedEnd);
    }
  }
  return FReadEnd > FPosition;
}

inline std::uint32_t TDeflateParser::LongestMatch(std::uint32_t candidate, std::uint32_t prevLength,
                                                  std::uint64_t lookahead) {
  const std::uint32_t limitLength =
      static_cast<std::uint32_t>(std::min<std::uint64_t>(MaxMatch, lookahead));
  // Past the end of input the result no longer depends on the bytes zlib
  // would compare there: the best so far stands, capped.
  if (prevLength >= limitLength) return limitLength;
  std::uint32_t chain = prevLength >= GoodLength ? MaxChain >> 2 : MaxChain;
  const std::uint32_t nice = std::min(NiceLength, limitLength);
  const std::uint64_t s = FPosition - FBase;
  const std::uint32_t limit = s > MaxDistance ? static_cast<std::uint32_t>(s - MaxDistance) : 0;
  const std::uint8_t* scan = FFeed.Data + FPosition;
  const std::uint8_t* window = FFeed.Data + FBase;
  std::uint32_t best = prevLength;
  // The two bytes that end the best match so far, and the first two: a
  // candidate that differs in either pair cannot do better.
  std::uint16_t scanEnd = Load16(scan + best - 1);
  const std::uint16_t scanStart = Load16(scan);
  do {
    const std::uint8_t* match = window + candidate;
    if (Load16(match + best - 1) != scanEnd || Load16(match) != scanStart) continue;
    // The third byte agrees too: the hash covers it.
    const std::uint32_t length = CommonLength(scan + 2, match + 2, limitLength - 2) + 2;
    if (length > best) {
      FMatchStart = FBase + candidate;
      best = length;
      if (length >= nice) break;
      scanEnd = Load16(scan + best - 1);
    }
  } while ((candidate = FPrev[candidate & WindowMask]) > limit && --chain != 0);
  return best;
}

template <class Watch>
void TDeflateParser::Steps(std::uint64_t stop, Watch& watch) {
  if (FFinished) return;
  try {
    while (FPosition < stop) {
      if (FReadEnd - FPosition < MinLookahead && !FillWindow()) {
        // The end: the byte left waiting becomes a literal.
        if (FAvailable) {
          Emit(0, FFeed.Data[FPosition - 1]);
          FAvailable = false;
          FFinalLiteral = true;
        }
        FFinished = true;
        return;
      }
      if (watch(*this, FPosition, FMatchLength, FMatchStart, FAvailable)) return;
      ZO_ASSERT(FBase <= FPosition && FPosition < FReadEnd && FReadEnd <= FBase + WindowBytes &&
                    FReadEnd <= FFeed.Length,
                "a loop top lies before the end of the window's bytes");
      if (FRunDistance != 0 && RunStep()) continue;
      const std::uint64_t lookahead = FReadEnd - FPosition;
      std::uint32_t hashHead = 0;
      if (lookahead >= MinMatch) {
        const std::uint32_t h = HashAt(FFeed.Data + FPosition);
        const auto index = static_cast<std::uint16_t>(FPosition - FBase);
        hashHead = FHead[h];
        FPrev[index & WindowMask] = static_cast<std::uint16_t>(hashHead);
        FHead[h] = index;
      }
      const std::uint32_t prevLength = FMatchLength;
      const std::uint64_t prevMatch = FMatchStart;
      FMatchLength = MinMatch - 1;
      if (hashHead != 0 && prevLength < MaxLazy && FPosition - FBase - hashHead <= MaxDistance) {
        FMatchLength = LongestMatch(hashHead, prevLength, lookahead);
        if (FMatchLength == MinMatch && FPosition - FMatchStart > TooFar) {
          FMatchLength = MinMatch - 1;
        }
      }
      if (prevLength >= MinMatch && FMatchLength <= prevLength) {
        ZO_ASSERT(prevLength <= MaxMatch && prevMatch < FPosition - 1 &&
                      FPosition - 1 - prevMatch <= MaxDistance &&
                      FPosition - 1 + prevLength <= FReadEnd,
                  "a match is 3 to 258 bytes read, within the window's reach");
        const std::uint64_t maxInsert = FPosition + lookahead - MinMatch;
        const std::uint64_t distance = FPosition - 1 - prevMatch;
        Emit(static_cast<std::uint16_t>(distance),
             static_cast<std::uint8_t>(prevLength - MinMatch));
        if (prevLength == MaxMatch && distance <= MaxMatch) {
          FRunDistance = static_cast<std::uint32_t>(distance);
          FRunPrimitive = false;
        }
        const std::uint64_t end = FPosition - 1 + prevLength;
        const std::uint64_t insertEnd = std::min(end, maxInsert + 1);
        for (std::uint64_t q = FPosition + 1; q < insertEnd; ++q) Insert(q);
        FAvailable = false;
        FMatchLength = MinMatch - 1;
        FPosition = end;
      } else if (FAvailable) {
        Emit(0, FFeed.Data[FPosition - 1]);
        ++FPosition;
      } else {
        FAvailable = true;
        ++FPosition;
      }
    }
  } catch (const std::bad_alloc&) {
    RaiseOutOfMemory();
  }
}

void TDeflateParser::Run(std::uint64_t stop) {
  TNoWatch none;
  Steps(stop, none);
}

void TDeflateParser::RunRecording(std::uint64_t stop, std::uint64_t recordEnd,
                                  std::vector<TDeflateLoopTop>& records) {
  recordEnd = std::min(recordEnd, FStart + 65535);
  struct TRecord {
    std::vector<TDeflateLoopTop>& Records;
    std::uint64_t End;
    bool operator()(const TDeflateParser& parser, std::uint64_t position, std::uint32_t length,
                    std::uint64_t matchStart, bool available) {
      if (position < End) {
        Records.push_back(TDeflateLoopTop{
            static_cast<std::uint16_t>(position - parser.FStart),
            static_cast<std::uint16_t>(parser.FSymbols.size()),
            static_cast<std::uint16_t>(length | (available ? TDeflateLoopTop::AvailableBit : 0)),
            static_cast<std::uint16_t>(length >= MinMatch ? position - matchStart : 0)});
      }
      return false;
    }
  } record{records, recordEnd};
  Steps(stop, record);
}

std::int64_t TDeflateParser::RunToStitch(std::uint64_t stop,
                                         const std::vector<TDeflateLoopTop>& records,
                                         std::uint64_t recordStart) {
  struct TCompare {
    const std::vector<TDeflateLoopTop>& Records;
    std::uint64_t Start;
    std::size_t Next = 0;
    std::int64_t Found = -1;
    bool operator()(const TDeflateParser&, std::uint64_t position, std::uint32_t length,
                    std::uint64_t matchStart, bool available) {
      if (position < Start) return false;
      while (Next < Records.size() && Start + Records[Next].Offset < position) ++Next;
      if (Next == Records.size() || Start + Records[Next].Offset != position) return false;
      const TDeflateLoopTop& r = Records[Next];
      if (r.MatchLength != (length | (available ? TDeflateLoopTop::AvailableBit : 0))) {
        return false;
      }
      if (length >= MinMatch && r.MatchDistance != position - matchStart) return false;
      Found = static_cast<std::int64_t>(Next);
      return true;
    }
  } compare{records, recordStart};
  Steps(stop, compare);
  return compare.Found;
}

}  // namespace zoimage
