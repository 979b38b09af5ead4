// The inflated bytes of one zlib stream, for a reader that wants them in
// order and must fail exactly as zlib 1.2.13 fails: the one place that
// chooses between the parallel inflater, our inflater and zlib, as
// TFedDeflater chooses on the write side.
//
// The parallel inflater goes first where the stream is large and the thread
// setting allows it; where it is undecided, or its memory cannot be had, our
// inflater goes on from the start; where ours refuses, zlib goes on from the
// start. Each one after the first makes again the bytes already given and
// drops them, so the reader sees every byte once, and every failure, its
// message and the bytes before it are zlib's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "deflate/ZoInflateParallel.h"

namespace zoimage {

class TCustomMemoryStream;
class TInflateReader;
class TStream;
class Tdecompressionstream;

// A stream held as a copy of bytes that stay put elsewhere (the IDAT data of
// a PNG in memory): the source gives the stream's pages back to the system
// behind the inflater as it goes on, so that the copy costs little more
// than the bytes not yet inflated, and has them copied again where an
// inflater must start over from the start.
class TInflateCopy {
 public:
  // The stream's first count bytes copied into stream again.
  virtual void CopyAgain(std::uint8_t* stream, std::size_t count) = 0;

 protected:
  ~TInflateCopy() = default;
};

struct TInflateSourceSettings {
  // The threads to spread the work over (0: every available processor).
  std::int32_t Threads = 0;
  // The bytes the stream should make (0: not known), which sizes the
  // parallel inflater's work.
  std::uint64_t Expected = 0;
  // Streams of this many compressed bytes or more go on threads; with a
  // range of compressed bytes for each thread (0: chosen from the size),
  // on any number of threads. Tests lower them to reach that path.
  std::size_t ParallelFrom = ParallelInflateLeast;
  std::size_t ParallelRange = 0;
  // Where the stream is such a copy: how to make it again, and the unit
  // its pages are given back in, whole and aligned: a power of two, at
  // least the system's page (0: kept whole).
  TInflateCopy* Copy = nullptr;
  std::size_t GiveBackStep = std::size_t{2} << 20;
};

class TInflateSource {
 public:
  // stream holds the whole zlib stream from its start; its bytes stay put
  // while the source lives. Its position is zlib's to move.
  TInflateSource(TCustomMemoryStream* stream, const TInflateSourceSettings& settings);
  // source gives the zlib stream piece by piece, as it arrives, and is read
  // only as far as inflate needs: zlib alone inflates it, on one thread.
  explicit TInflateSource(TStream* source);
  ~TInflateSource();
  TInflateSource(const TInflateSource&) = delete;
  TInflateSource& operator=(const TInflateSource&) = delete;

  // Up to count next bytes into dest. None at the end of the stream (or for
  // a count of 0). zlib's failure is raised once the bytes made before it
  // have been given.
  std::size_t Read(std::uint8_t* dest, std::size_t count);
  // The rest of the stream made and dropped, its checksum checked: raises
  // zlib's failure where there is one.
  void Finish();

  // Which inflater gives the bytes now, for tests.
  enum class TStage : std::uint8_t { Parallel, Ours, Zlib };
  TStage Stage() const { return FStage; }

 private:
  // The next inflater in line, from the start of the stream, past the bytes
  // given.
  void StartOurs();
  void StartZlib();
  std::size_t ReadZlib(std::uint8_t* dest, std::size_t count);
  // The pages of the stream before what the inflater reads from now on
  // given back, a step at a time; and all of them copied again before an
  // inflater starts over.
  void GiveBackPassed();
  void CopyAgain();

  TCustomMemoryStream* FStream;
  TInflateSourceSettings FSettings;
  TStage FStage = TStage::Parallel;
  std::uint64_t FGiven = 0;
  std::size_t FGivenBack = 0;  // the stream's bytes before it may be lost
  std::unique_ptr<TParallelInflateReader> FParallel;
  std::unique_ptr<TInflateReader> FOurs;
  std::unique_ptr<Tdecompressionstream> FZlib;
  int FPendingError = 0;  // zlib's failure met after the bytes last given
};

}  // namespace zoimage
