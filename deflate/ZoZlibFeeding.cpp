// The feeding rule of zlib 1.2.13 and the choice between zlib and the engine.
#include "deflate/ZoZlibFeeding.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>

#include "deflate/ZoDeflate.h"
#include "deflate/ZoDeflateFormat.h"
#include "deflate/ZoZStreams.h"
#include "runtime/Exceptions.h"
#include "runtime/Pieces.h"
#include "runtime/Streams.h"

namespace zoimage {

namespace {

// Feeds shorter than this reach zlib in joined calls of about JoinedBytes: a
// call per feed of a narrow image would cost more than compressing it.
constexpr std::uint64_t JoinedFeedBytes = 4096;
constexpr std::size_t JoinedBytes = 65536;
// The stream's bytes handed on are given back up to a multiple of a huge
// page, so that no huge page still written into is split.
constexpr std::size_t GiveBackStep = std::size_t{2} << 20;

}  // namespace

bool ZlibCallEndMatters(std::uint64_t end) {
  if (end < DeflateWindowSize + ZlibMaxDistance) return false;
  return (end - ZlibMaxDistance) % DeflateWindowSize < ZlibMinLookahead;
}

TFedDeflater::TFedDeflater(TMemoryStream* dest, std::uint64_t length, std::uint64_t feedLength,
                           std::int32_t threads)
    : FDest(dest),
      FDestStart(dest->Size()),
      FLength(length),
      FFeedLength(std::max<std::uint64_t>(feedLength, 1)),
      FThreads(threads),
      FWhole(DeflateEngineWins(length, threads) && length <= SIZE_MAX
                 ? static_cast<std::size_t>(length)
                 : 0) {
  // Without the whole input in memory, zlib.
  if (!FWhole) StartZlib();
}

TFedDeflater::~TFedDeflater() = default;

std::uint8_t* TFedDeflater::PlaceInput() {
  if (!FWhole || FFed != 0) return nullptr;
  try {
    FRun = std::make_unique<TDeflateRun>(FLength, FFeedLength, FDest, FThreads);
  } catch (const EOutOfMemory&) {
    return nullptr;
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  FPlaced = true;
  FFed = FLength;
  return FWhole.Get();
}

void TFedDeflater::StartZlib() {
  // zlib's compressor only where zlib runs: it takes hundreds of KiB.
  FZlib = std::make_unique<Tcompressionstream>(TCompressionLevel::clmax, FDest);
  if (FFeedLength < JoinedFeedBytes && FLength > FFeedLength) FJoined.reserve(JoinedBytes);
}

void TFedDeflater::Feed(const std::uint8_t* data) {
  const std::uint64_t n = std::min(FFeedLength, FLength - FFed);
  FFed += n;
  if (FWhole) {
    std::memcpy(FWhole.Get() + (FFed - n), data, n);
    return;
  }
  FeedZlib(data, n);
}

// IN: FFed counts the n bytes at data.
void TFedDeflater::FeedZlib(const std::uint8_t* data, std::uint64_t n) {
  if (FJoined.capacity() > 0) {
    // A feed that ends where an end matters still ends a call of its own.
    if (FJoined.size() + n > FJoined.capacity()) WriteJoined();
    FJoined.insert(FJoined.end(), data, data + n);
    if (ZlibCallEndMatters(FFed)) WriteJoined();
    return;
  }
  // A feed too long for one call is cut where a cut cannot matter. The
  // pieces are whole windows long, so the cuts before the feed's end all sit
  // at one offset within the window; when an end matters there, a short
  // first piece moves them off it.
  static_assert(MaxPieceBytes % DeflateWindowSize == 0);
  std::uint64_t head = 0;
  if (n > std::uint64_t{MaxPieceBytes} && ZlibCallEndMatters(FFed - n + MaxPieceBytes)) {
    head = ZlibMinLookahead;
    FZlib->WriteExactly(data, static_cast<std::int32_t>(head));
  }
  ForEachPiece(static_cast<std::int64_t>(n - head), [&](std::int64_t at, std::int32_t count) {
    FZlib->WriteExactly(data + head + at, count);
  });
}

void TFedDeflater::WriteJoined() {
  FZlib->WriteExactly(FJoined.data(), static_cast<std::int32_t>(FJoined.size()));
  FJoined.clear();
}

bool TFedDeflater::Deflate() { return Deflate(nullptr); }

bool TFedDeflater::Deflate(const std::function<void(const std::uint8_t*, std::uint64_t)>& sink) {
  if (!FWhole) {
    if (!FJoined.empty()) WriteJoined();
    return true;
  }
  try {
    // A placed input stays whole for zlib; fed, the engine gives its pages
    // back as it goes, as the feeds can be had again.
    if (FRun) {
      TDeflateRun::TSink handing;
      if (sink) {
        handing = [&](const std::uint8_t* data, std::uint64_t length) {
          sink(data, length);
          GiveBackHanded(data + length);
        };
      }
      FRun->Run(FWhole.Get(), handing);
      FHanded = FRun->Handed();
      FRun.reset();
    } else {
      DeflateFed(FWhole.Get(), FLength, FFeedLength, FDest, FThreads, true);
    }
    FWhole.Reset();
    return true;
  } catch (const EOutOfMemory&) {
  } catch (const std::bad_alloc&) {
  }
  // The engine wrote only at dest's end, so nothing of it has gone further;
  // the room it reserved there is kept for zlib's stream.
  if (FRun) FHanded = FRun->Handed();
  FRun.reset();
  FDest->SetSize(FDestStart);
  FGivenBack = 0;
  if (FPlaced) {
    // The input is whole still: zlib takes it in the feeds' calls.
    StartZlib();
    for (FFed = 0; FFed < FLength;) {
      const std::uint64_t n = std::min(FFeedLength, FLength - FFed);
      FFed += n;
      FeedZlib(FWhole.Get() + (FFed - n), n);
    }
    if (!FJoined.empty()) WriteJoined();
    FWhole.Reset();
    return true;
  }
  FWhole.Reset();
  FFed = 0;
  StartZlib();
  return false;
}

// IN: the run hands on dest's bytes up to end, and does not move them now.
void TFedDeflater::GiveBackHanded(const std::uint8_t* end) {
  std::uint8_t* const first = FDest->Memory() + FDestStart;
  DiscardPagesBefore(first, static_cast<std::size_t>(end - first), GiveBackStep, FGivenBack);
}

void TFedDeflater::Finish() {
  if (FZlib) FZlib->Finish();
}

}  // namespace zoimage
