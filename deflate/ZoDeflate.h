// Our level-9 deflate engine: the zlib stream zlib 1.2.13 writes for an input
// fed to it in deflate calls of one length (level 9, 15 window bits, memLevel
// 8, default strategy, never flushed, then finished), byte for byte, with the
// LZ77 parse and the block coding spread over threads.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "runtime/Streams.h"

namespace zoimage {

// Whether the engine beats one zlib call on an input of length bytes with
// threads threads; when not, zlib itself writes the same bytes sooner.
bool DeflateEngineWins(std::uint64_t length, std::int32_t threads);

// Appends to dest the zlib stream of data[0 .. length), fed feedLength bytes
// per deflate call (the last call takes the rest). The same bytes for every
// thread count. With discardInput the engine gives the pages of data it is
// done with back to the system as it goes (the caller reads none of data
// afterwards).
// One run of DeflateFed in two steps: its memory taken first (EOutOfMemory
// when it cannot be had, with dest as it was), before the input is there;
// then the stream of data[0 .. length) appended to dest. dest grows by
// nothing between the two.
class TDeflateRun {
 public:
  // Takes dest's final bytes as the run seals them, in order, from the
  // first byte the run appends: called on the run's threads, one call at a
  // time, each with the bytes that follow those of the call before.
  using TSink = std::function<void(const std::uint8_t* data, std::uint64_t length)>;

  TDeflateRun(std::uint64_t length, std::uint64_t feedLength, TMemoryStream* dest,
              std::int32_t threads, bool discardInput = false);
  ~TDeflateRun();
  TDeflateRun(const TDeflateRun&) = delete;
  TDeflateRun& operator=(const TDeflateRun&) = delete;
  // Once. With a sink, the bytes handed to it are those of dest from where
  // the run began, Handed() of them; the rest stays for the caller.
  void Run(const std::uint8_t* data, const TSink& sink = nullptr);
  std::uint64_t Handed() const;

 private:
  struct TState;
  std::unique_ptr<TState> FState;
};

void DeflateFed(const std::uint8_t* data, std::uint64_t length, std::uint64_t feedLength,
                TMemoryStream* dest, std::int32_t threads, bool discardInput = false);

}  // namespace zoimage
