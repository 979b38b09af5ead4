// zlib 1.2.13 fed in calls: where the end of a deflate call changes the
// bytes it writes, and the stream of an input fed in calls of one length,
// written by zlib itself or by the deflate engine.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "runtime/Memory.h"

namespace zoimage {

class TMemoryStream;
class Tcompressionstream;
class TDeflateRun;

// Whether the end of a deflate call end bytes into the stream decides bytes
// of zlib 1.2.13's output (level 9, 15 window bits, memLevel 8, never
// flushed). It does in one place only: the window slides when the parse
// stops for more input at or after k * DeflateWindowSize + ZlibMaxDistance
// (k >= 1), one step earlier than it would with the input present, if the
// call's input ends less than ZlibMinLookahead bytes after that loop top; the
// candidate at the window's largest distance is then lost. Two feedings of
// one input that end calls at the same such places give the same bytes, so
// calls may be joined or cut anywhere else.
bool ZlibCallEndMatters(std::uint64_t end);

// The zlib stream that zlib 1.2.13 writes at level 9 (15 window bits,
// memLevel 8, default strategy, never flushed, then finished) for length
// bytes fed one deflate call per feedLength bytes, appended to dest. Where
// it wins on threads threads and the input can be held whole, the deflate
// engine writes it from the whole input at once; otherwise zlib does, with
// short feeds joined into fewer calls and long ones cut where that changes
// no byte. The same bytes either way.
//
// Feed every byte, then Deflate, then Finish. When the engine finds no
// memory for its own work, Deflate gives the memory back and asks for the
// feeds again, for zlib: more threads never fail where one would not.
class TFedDeflater {
 public:
  TFedDeflater(TMemoryStream* dest, std::uint64_t length, std::uint64_t feedLength,
               std::int32_t threads);
  ~TFedDeflater();
  TFedDeflater(const TFedDeflater&) = delete;
  TFedDeflater& operator=(const TFedDeflater&) = delete;

  // In place of the feeds, where the engine writes the stream: the engine's
  // memory taken now, then room for all length bytes, for the caller to
  // write the input into; Deflate comes next. Should the engine still find
  // no memory on its way, zlib takes the bytes from that room in the calls
  // the feeds would have made, and Deflate says yes. Null, with nothing
  // taken, where zlib takes the feeds or the engine finds no memory: feed
  // then as always.
  std::uint8_t* PlaceInput();

  // The next feedLength bytes (the rest, when fewer are left).
  void Feed(const std::uint8_t* data);
  // Once every byte has been fed: the engine writes the whole stream now
  // (zlib has been writing it as it was fed). False when the engine found
  // no memory for its work: dest is as it was, and zlib takes every feed
  // again from the first.
  bool Deflate();
  // The same, where the input was placed: the engine hands dest's final
  // bytes to sink as it seals them (as TDeflateRun's sink), and Handed()
  // tells how many it took, from where dest stood at the start. Their pages
  // are given back behind the sink (DiscardPages): dest holds nothing to
  // read where they stood. Should zlib write the stream instead, its bytes
  // are the same: those handed stand.
  bool Deflate(const std::function<void(const std::uint8_t*, std::uint64_t)>& sink);
  std::uint64_t Handed() const { return FHanded; }
  // Ends the stream, once Deflate has said yes.
  void Finish();

 private:
  void StartZlib();
  // The next n bytes of the feeds, to zlib.
  void FeedZlib(const std::uint8_t* data, std::uint64_t n);
  void WriteJoined();
  // Gives back dest's pages before end that hold handed bytes only.
  void GiveBackHanded(const std::uint8_t* end);

  TMemoryStream* FDest;
  std::int64_t FDestStart;
  std::uint64_t FLength;
  std::uint64_t FFeedLength;
  std::int32_t FThreads;
  std::uint64_t FFed = 0;
  bool FPlaced = false;  // the caller writes FWhole itself, and has no feeds to give again
  // The whole input for the engine, in pages of its own, so that giving it
  // back leaves the heap as zlib finds it on one processor; or zlib, with
  // the feeds it joins.
  TPageBlock FWhole;
  std::unique_ptr<Tcompressionstream> FZlib;
  std::vector<std::uint8_t> FJoined;
  // The engine's run, its memory taken, where the input is placed.
  std::unique_ptr<TDeflateRun> FRun;
  std::uint64_t FHanded = 0;
  std::size_t FGivenBack = 0;  // dest's bytes from FDestStart given back
};

}  // namespace zoimage
