// The LZ77 parse of zlib 1.2.13 at level 9 (its lazy matcher, 15-bit window
// and hash, memLevel 8), step for step, over an input held whole in memory.
// A parse may start at any multiple of the window size: its hash chains are
// then primed from the window before it, and its lazy-match state is fresh,
// so it agrees with the parse from the start once both reach a loop top in
// the same state.
//
// In a run (a stretch that repeats a pattern of 1 .. 258 bytes) each step
// is known without searching: a loop top with nothing pending finds a match
// of 258 one pattern back, and the next emits it. Such steps leave the hash
// chains stale; they are built again, from the bytes, at the first step that
// searches (every position is inserted at level 9, so the chains at a loop
// top are a function of the loop top and the window's base).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "deflate/ZoDeflateBlocks.h"

namespace zoimage {

// The input and how zlib is fed it: one deflate call per FeedLength bytes,
// never flushed, then finished.
struct TDeflateFeed {
  const std::uint8_t* Data = nullptr;
  std::uint64_t Length = 0;
  std::uint64_t FeedLength = 0;
  // The end of the call that holds the byte at position (< Length).
  std::uint64_t CallEnd(std::uint64_t position) const;
};

// A parse's state at one of its loop tops: what the next step starts from.
// Kept only for loop tops within 64 KiB of the parse's start.
struct TDeflateLoopTop {
  std::uint16_t Offset;         // the loop top, from the parse's start
  std::uint16_t SymbolIndex;    // the symbols emitted before it
  std::uint16_t MatchLength;    // the pending match, 2 when none; AvailableBit
  std::uint16_t MatchDistance;  // loop top - match start, when MatchLength >= 3
  static constexpr std::uint16_t AvailableBit = 0x8000;  // a byte waits
};

class TDeflateParser {
 public:
  TDeflateParser();
  TDeflateParser(const TDeflateParser&) = delete;
  TDeflateParser& operator=(const TDeflateParser&) = delete;

  // Starts at start, a multiple of DeflateWindowSize below the input's end
  // (or 0), with no symbols, no slides and a fresh lazy-match state.
  // IN: start is 0, or a multiple of DeflateWindowSize below feed.Length.
  // OUT: Position() == start; its hash chains are those the parse from the
  // input's first byte has at start.
  void Start(const TDeflateFeed& feed, std::uint64_t start);
  // Steps until the loop top reaches stop or the input is finished.
  // IN: Start was called. OUT: Finished() or Position() >= stop (a match
  // may carry the loop top past stop); Symbols() gained the symbols of the
  // steps taken, in order, each a literal or a match of 3 .. 258 bytes at a
  // distance of 1 .. the window's reach.
  void Run(std::uint64_t stop);
  // Run that also keeps the state of every loop top below recordEnd.
  void RunRecording(std::uint64_t stop, std::uint64_t recordEnd,
                    std::vector<TDeflateLoopTop>& records);
  // Steps until a loop top in the same state as one of records (a parse
  // started at recordStart) and returns that record's index, stopping there
  // before its step; -1 when the loop top reaches stop or the input ends
  // first.
  // IN: records are in the order of their loop tops, recordStart a window
  // multiple. OUT: for a result i >= 0, Position() is recordStart +
  // records[i].Offset and every step from here is the recorded parse's.
  std::int64_t RunToStitch(std::uint64_t stop, const std::vector<TDeflateLoopTop>& records,
                           std::uint64_t recordStart);

  std::uint64_t StartPosition() const { return FStart; }
  // The loop top the parse stands at (the input's length once finished).
  std::uint64_t Position() const { return FPosition; }
  bool Finished() const { return FFinished; }
  // The symbols so far; the last is the literal the end of input leaves
  // waiting when LastIsFinalLiteral.
  std::vector<TDeflateSymbol>& Symbols() { return FSymbols; }
  const std::vector<TDeflateSymbol>& Symbols() const { return FSymbols; }
  // Forgets the symbols so far; the next is the first again.
  void ClearSymbols();
  // Makes room for count symbols, kept across Start and ClearSymbols.
  void ReserveSymbols(std::uint64_t count);
  // Where symbol index begins in the input (index < Symbols().size()).
  std::uint64_t SymbolStart(std::size_t index) const;
  // Where the symbols so far end: the bytes after it wait for steps to come.
  std::uint64_t SymbolsEnd() const {
    return FFinished ? FFeed.Length : FPosition - (FAvailable ? 1 : 0);
  }
  bool LastIsFinalLiteral() const { return FFinalLiteral; }
  // The loop tops at which the window slid, in order.
  const std::vector<std::uint64_t>& Slides() const { return FSlides; }

 private:
  template <class Watch>
  void Steps(std::uint64_t stop, Watch& watch);
  bool FillWindow();
  void Slide();
  std::uint32_t LongestMatch(std::uint32_t candidate, std::uint32_t prevLength,
                             std::uint64_t lookahead);
  void Insert(std::uint64_t position);
  void Emit(std::uint16_t distance, std::uint8_t value);
  bool RunStep();
  bool RunGoesOn();
  bool RunReaches(std::uint64_t need);
  void Reprime();

  TDeflateFeed FFeed;
  std::unique_ptr<std::uint16_t[]> FHead;  // window index per hash, 0 none
  std::unique_ptr<std::uint16_t[]> FPrev;  // per window index & mask
  std::uint64_t FStart = 0;
  std::uint64_t FPosition = 0;  // zlib's strstart, in input positions
  std::uint64_t FBase = 0;      // the input position of window index 0
  std::uint64_t FReadEnd = 0;   // the end of the bytes in the window
  std::uint64_t FFedEnd = 0;    // the end of the bytes handed to deflate
  bool FFinishing = false;      // the finishing call has come
  bool FFinished = false;
  bool FFinalLiteral = false;
  bool FAvailable = false;
  std::uint32_t FMatchLength = 2;
  std::uint64_t FMatchStart = 0;
  // The distance of the last step's match of 258 when that is at most 258
  // (a run's pattern), 0 otherwise.
  std::uint32_t FRunDistance = 0;
  bool FRunPrimitive = false;  // the run's pattern is no power of a shorter one
  bool FStale = false;         // the chains miss the positions of run steps
  // Every byte in [FScanFrom, FScanEnd) repeats the one FScanDistance before
  // it; FScanBroken when the byte at FScanEnd does not.
  std::uint64_t FScanDistance = 0;
  std::uint64_t FScanFrom = 0;
  std::uint64_t FScanEnd = 0;
  bool FScanBroken = false;
  std::vector<TDeflateSymbol> FSymbols;
  // Where every CheckpointSpacing-th symbol begins.
  static constexpr std::size_t CheckpointSpacing = 1024;
  std::vector<std::uint64_t> FCheckpoints;
  std::vector<std::uint64_t> FSlides;
};

}  // namespace zoimage
