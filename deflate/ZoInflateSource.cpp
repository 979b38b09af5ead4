// TInflateSource: the parallel inflater, ours, then zlib, each from the
// start of the stream and past the bytes given.
#include "deflate/ZoInflateSource.h"

#include <algorithm>
#include <climits>
#include <new>

#include "deflate/ZoInflate.h"
#include "deflate/ZoZStreams.h"
#include "runtime/Exceptions.h"
#include "runtime/Memory.h"
#include "runtime/Streams.h"

namespace zoimage {

namespace {

// Runs work on the parallel inflater: false where its memory could not be
// had, which leaves the stream to one thread, as it would be on one
// processor.
template <typename F>
bool WithMemory(F&& work) {
  // Only the two out-of-memory exceptions turn into false; any other exception from work passes on
  // to the caller.
  try {
    work();
    return true;
  } catch (const EOutOfMemory&) {
  } catch (const std::bad_alloc&) {
  }
  return false;
}

}  // namespace

TInflateSource::TInflateSource(TCustomMemoryStream* stream, const TInflateSourceSettings& settings)
    : FStream(stream), FSettings(settings) {
  const auto size = static_cast<std::size_t>(stream->Size());
  bool started = false;
  if (size >= settings.ParallelFrom) {
    started = WithMemory([&] {
      FParallel = std::make_unique<TParallelInflateReader>(
          stream->Memory(), size, settings.Threads, settings.ParallelRange, settings.Expected);
      started = FParallel->Start();
    });
    // The true that WithMemory returns replaces the result of Start, so a refusal shows only in
    // the status: Start leaves it Undecided whenever it returns false.
    started = started && FParallel != nullptr && FParallel->Status() == TParallelStatus::Going;
  }
  if (!started) StartOurs();
}

// With no memory stream there is nothing to begin again from, so the stage is Zlib from the
// outset; stages only move forward, and the code that uses FStream is not reached.
TInflateSource::TInflateSource(TStream* source)
    : FStream(nullptr),
      FStage(TStage::Zlib),
      FZlib(std::make_unique<Tdecompressionstream>(source)) {}

TInflateSource::~TInflateSource() = default;

void TInflateSource::GiveBackPassed() {
  // Without Copy the discarded pages could not be filled again for a later decoder, so none are
  // given back.
  if (FSettings.Copy == nullptr) return;
  std::size_t needed = 0;
  if (FStage == TStage::Parallel) {
    needed = FParallel->InputNeededFrom();
  } else if (FStage == TStage::Ours) {
    needed = FOurs->InputNeededFrom();
  }
  needed = std::min(needed, static_cast<std::size_t>(FStream->Size()));
  DiscardPagesBefore(FStream->Memory(), needed, FSettings.GiveBackStep, FGivenBack);
}

void TInflateSource::CopyAgain() {
  if (FGivenBack == 0) return;
  FSettings.Copy->CopyAgain(FStream->Memory(), FGivenBack);
  FGivenBack = 0;
}

void TInflateSource::StartOurs() {
  FParallel.reset();  // its memory goes back before ours is taken
  // The next decoder begins at the stream's first byte, so the bytes given back must be in place
  // before it is made.
  CopyAgain();
  FStage = TStage::Ours;
  FOurs = std::make_unique<TInflateReader>(FStream->Memory(),
                                           static_cast<std::size_t>(FStream->Size()));
  // FGiven counts the bytes callers already hold: after 1000 of them, this reader drops its first
  // 1000 and goes on with the next.
  FOurs->Skip(FGiven);
}

void TInflateSource::StartZlib() {
  FParallel.reset();
  FOurs.reset();
  CopyAgain();
  FStage = TStage::Zlib;
  // Zlib reads through the stream object rather than its memory, so the position has to go back to
  // the start.
  FStream->SetPosition(0);
  FZlib = std::make_unique<Tdecompressionstream>(FStream);
  // The bytes already given, made again and dropped; a failure among them
  // is raised with the next read.
  std::uint8_t scratch[Tdecompressionstream::BufferSize];
  std::uint64_t left = FGiven;
  while (left > 0 && FPendingError == 0 && !FZlib->AtEnd()) {
    const auto n = static_cast<std::int32_t>(std::min<std::uint64_t>(left, sizeof scratch));
    const std::int32_t got = FZlib->ReadPart(scratch, n, FPendingError);
    // No bytes and no error means no progress, which would otherwise loop for ever.
    if (got == 0 && FPendingError == 0) break;
    left -= static_cast<std::uint64_t>(got);
  }
}

std::size_t TInflateSource::ReadZlib(std::uint8_t* dest, std::size_t count) {
  // An error kept by an earlier call, which may have returned the bytes made before it, is raised
  // here.
  if (FPendingError != 0) Tdecompressionstream::RaiseError(FPendingError);
  if (FZlib->AtEnd() || count == 0) return 0;
  const auto n = static_cast<std::int32_t>(std::min<std::size_t>(count, INT32_MAX));
  const std::int32_t got = FZlib->ReadPart(dest, n, FPendingError);
  if (got == 0 && FPendingError != 0) Tdecompressionstream::RaiseError(FPendingError);
  return static_cast<std::size_t>(got);
}

// Falls from one decoder to the next within a call. For a count of 100 where the parallel reader
// stops after 60, FGiven grows by 60, ours skips that many and writes the other 40 at dest + 60.
std::size_t TInflateSource::Read(std::uint8_t* dest, std::size_t count) {
  std::size_t got = 0;
  if (FStage == TStage::Parallel) {
    // If memory runs out midway, got stays 0 and FGiven does not move, so ours writes the same
    // bytes again from dest.
    if (!WithMemory([&] { got = FParallel->Read(dest, count); })) got = 0;
    FGiven += got;
    if (got == count || FParallel->Status() == TParallelStatus::Accepted) {
      GiveBackPassed();
      return got;
    }
    StartOurs();
  }
  if (FStage == TStage::Ours) {
    const std::size_t more = FOurs->Read(dest + got, count - got);
    got += more;
    FGiven += more;
    if (got == count || FOurs->Status() == TInflateStatus::Accepted) {
      GiveBackPassed();
      return got;
    }
    StartZlib();
  }
  // A read gives what it has before zlib is asked for more.
  if (got > 0) return got;
  // Here got is 0, so dest and count still describe the whole request.
  const std::size_t made = ReadZlib(dest, count);
  FGiven += made;
  return made;
}

void TInflateSource::Finish() {
  if (FStage == TStage::Parallel) {
    TParallelStatus status = TParallelStatus::Undecided;
    if (WithMemory([&] { status = FParallel->Finish(); }) && status == TParallelStatus::Accepted) {
      return;
    }
    // What the failed Finish dropped was never added to FGiven, so ours resumes right after the
    // last byte a Read gave.
    StartOurs();
  }
  if (FStage == TStage::Ours) {
    if (FOurs->Finish() == TInflateStatus::Accepted) return;
    StartZlib();
  }
  if (FPendingError != 0) Tdecompressionstream::RaiseError(FPendingError);
  FZlib->ReadToEnd();
}

}  // namespace zoimage
