#include "tools/ZoUnpacking.h"

#include <algorithm>
#include <vector>

#include "png/ZoReadPNG.h"
#include "png/ZoStoredPNG.h"
#include "runtime/Files.h"
#include "runtime/Memory.h"
#include "runtime/Pieces.h"
#include "runtime/Processors.h"
#include "runtime/Streams.h"
#include "tools/ZoByteLayout.h"

namespace zoimage {

// A PNG of stored rows, its file's bytes held whole (none where they are
// the caller's memory).
struct TUnpackedPNG::TStoredFile {
  std::unique_ptr<TPageBlock> Bytes;
  TStoredIndexRows Rows;
};

namespace {

// Bytes of a file looked at before it is read whole.
constexpr std::size_t PeekBytes = 1024;
// Files smaller than this are not worth the threads.
constexpr std::int64_t StoredLeast = std::int64_t{4} << 20;
// Files larger than the largest image of stored rows with its chunks are
// not read whole.
constexpr std::int64_t StoredMost = MaxPaletteModePixels + MaxPaletteModePixels / 32 + (1 << 20);
// Bytes each thread's read takes at least.
constexpr std::int64_t ReadShare = std::int64_t{4} << 20;

struct THandle {
  TFileHandle Handle;
  ~THandle() {
    if (Handle != InvalidFileHandle) FileClose(Handle);
  }
};

// Reads count bytes at offset of the file; false where it has fewer.
bool ReadAt(TFileHandle handle, std::int64_t offset, std::uint8_t* dest, std::int64_t count) {
  if (FileSeek(handle, offset, soFromBeginning) != offset) return false;
  bool whole = true;
  ForEachPiece(count, [&](std::int64_t done, std::int32_t n) {
    if (!whole) return;
    whole = MoveWhole(n, [&](std::int32_t moved, std::int32_t rest) {
              return FileRead(handle, dest + done + moved, rest);
            }) == n;
  });
  return whole;
}

// The file at path read whole into file.Bytes, where its first bytes say it
// may be a PNG of stored rows. Its pieces, one a thread, are read side by
// side, each through a handle of its own where the system gives one (else
// one after the other through the first), into fresh pages that each
// thread makes present as it reads; the memory is the file's size, once.
// False on any doubt or trouble: the reader then reads the file its own way.
bool ReadStoredCandidate(const std::string& path, std::int32_t threads, std::size_t& size,
                         TUnpackedPNG::TStoredFile& file) {
  const THandle first{FileOpen(path, TFileAccess::Read)};
  if (first.Handle == InvalidFileHandle || !FileHasSize(first.Handle)) return false;
  const std::int64_t length = FileSeek(first.Handle, 0, soFromEnd);
  if (length < StoredLeast || length > StoredMost) return false;
  std::uint8_t head[PeekBytes];
  if (!ReadAt(first.Handle, 0, head, sizeof head) ||
      !TStoredIndexRows::MayBeStored(head, sizeof head, static_cast<std::uint64_t>(length))) {
    return false;
  }
  size = static_cast<std::size_t>(length);
  file.Bytes = std::make_unique<TPageBlock>(size);
  std::uint8_t* const bytes = file.Bytes->Get();
  if (bytes == nullptr) return false;
  AdviseHugePages(bytes, size);
  const auto shares =
      static_cast<std::int32_t>(std::min<std::int64_t>(threads, length / ReadShare));
  std::vector<std::uint8_t> read(static_cast<std::size_t>(shares), 0);
  auto share = [&](std::int32_t i) { return length / shares * i; };
  RunParallel(shares, threads, [&](std::int32_t i) {
    const THandle own{i == 0 ? InvalidFileHandle : FileOpen(path, TFileAccess::Read)};
    const TFileHandle handle = i == 0 ? first.Handle : own.Handle;
    const std::int64_t end = i + 1 == shares ? length : share(i + 1);
    if (handle != InvalidFileHandle) {
      read[static_cast<std::size_t>(i)] =
          ReadAt(handle, share(i), bytes + share(i), end - share(i)) ? 1 : 0;
    }
  });
  // A system that opens a file once at a time: the rest through the first handle.
  for (std::int32_t i = 0; i < shares; ++i) {
    if (read[static_cast<std::size_t>(i)] != 0) continue;
    const std::int64_t end = i + 1 == shares ? length : share(i + 1);
    if (!ReadAt(first.Handle, share(i), bytes + share(i), end - share(i))) return false;
  }
  return true;
}

}  // namespace

TUnpackedPNG::TUnpackedPNG(TStream& png) {
  // Stored rows in memory are taken where they lie, the stream left after
  // IEND (its end) as a read leaves it.
  auto* memory = dynamic_cast<TCustomMemoryStream*>(&png);
  const std::int32_t threads = std::min(ThreadCap(), MemoryBoundThreads);
  const std::int64_t at = memory != nullptr ? memory->Position() : -1;
  const std::int64_t size = at >= 0 ? memory->Size() - at : 0;
  if (threads > 1 && size >= StoredLeast && size <= StoredMost) {
    const std::uint8_t* const bytes = memory->Memory() + at;
    auto stored = std::make_unique<TStoredFile>();
    if (TStoredIndexRows::MayBeStored(bytes, PeekBytes, static_cast<std::uint64_t>(size)) &&
        stored->Rows.Take(bytes, static_cast<std::size_t>(size), threads) &&
        ColumnsSpread(stored->Rows.Width(), stored->Rows.Height())) {
      memory->Seek(0, soFromEnd);
      FStored = std::move(stored);
      return;
    }
  }
  TZoReaderPNG reader;
  FImage.LoadFromStream(&png, &reader);
}

TUnpackedPNG::TUnpackedPNG(const std::string& path) {
  // Stored rows are taken where they lie in the file's bytes; any other
  // file, and any doubt, goes through the reader.
  const std::int32_t threads = std::min(ThreadCap(), MemoryBoundThreads);
  if (threads > 1) {
    auto stored = std::make_unique<TStoredFile>();
    std::size_t size = 0;
    if (ReadStoredCandidate(path, threads, size, *stored) &&
        stored->Rows.Take(stored->Bytes->Get(), size, threads) &&
        ColumnsSpread(stored->Rows.Width(), stored->Rows.Height())) {
      FStored = std::move(stored);
      return;
    }
  }
  TZoReaderPNG reader;
  FImage.LoadFromFile(path, &reader);
}

TUnpackedPNG::~TUnpackedPNG() = default;

std::int64_t TUnpackedPNG::ByteCount() const {
  if (FStored != nullptr) return std::int64_t{FStored->Rows.Width()} * FStored->Rows.Height();
  return std::int64_t{FImage.Width()} * FImage.Height();
}

void TUnpackedPNG::WriteTo(TStream& dest) const {
  WriteTo([&]() -> TStream& { return dest; });
}

void TUnpackedPNG::WriteTo(const std::function<TStream&()>& open) const {
  if (FStored != nullptr) {
    const TStoredIndexRows& rows = FStored->Rows;
    WriteRowPieceColumns(rows.Pieces(), rows.RowStarts(), rows.Width(), rows.Height(), open);
    return;
  }
  WriteRawBytes(FImage, open);
}

TGreyLevelsOfPNG::TGreyLevelsOfPNG(TStream& png) {
  TZoReaderPNG reader;
  FImage.LoadFromStream(&png, &reader);
  FImage.CheckPackedGreys();
}

void TGreyLevelsOfPNG::WriteTo(TStream& dest) const {
  WriteByteColumns(FImage.Levels(), FImage.Width(), FImage.Height(), dest);
}

}  // namespace zoimage
