// TZoReaderPNG: image data inflated as their IDAT chunks pass.
//
// One thread does it all, in the file's order: the chunks up to the first
// IDAT chunk with data are loaded and handled as in a gathering read; then
// the rows are decoded, and whenever the inflater runs dry it reads on in
// the current IDAT chunk, or loads and handles the chunks up to the next one
// with data (none after IEND); then the chunks after the image data are
// read to IEND. Memory held: the rows, zlib's window and its input block;
// no chunk's data are gathered. Where a palette or transparency chunk lies
// after the first image data (seen from the chunk heads alone, where the
// stream can go back), a gathering read applies it to every row: the image
// data are then gathered after all.
//
// A gathering read handles every chunk before it inflates, so a broken
// chunk is raised before any failure of the image data. Here a failure met
// while reading chunks is raised at once; one of the rows is held until the
// chunks are read as far as a gathering read reads them.
#include <algorithm>
#include <exception>

#include "png/ZoReadPNG.h"
#include "runtime/Overrides.h"
#include "runtime/Streams.h"

namespace zoimage {

namespace {

// The IDAT chunks' data as one stream, for zlib's reads.
class TImageDataStream final : public TStream {
 public:
  using TRead = std::int32_t (TZoReaderPNG::*)(void*, std::int32_t);
  TImageDataStream(TZoReaderPNG& reader, TRead read) : FReader(reader), FRead(read) {}
  std::int32_t Read(void* buffer, std::int32_t count) override {
    return (FReader.*FRead)(buffer, count);
  }
  std::int32_t Write(const void*, std::int32_t) override { return 0; }
  std::int64_t Seek(std::int64_t, int) override { return -1; }
  void SetSize(std::int64_t) override {}

 private:
  TZoReaderPNG& FReader;
  TRead FRead;
};

}  // namespace

bool TZoReaderPNG::StreamsImageData() const {
  return StreamImageData && !DispatchChunkOverridden();
}

bool TZoReaderPNG::ReadStreamed() {
  FImageData = std::make_unique<TImageDataStream>(*this, &TZoReaderPNG::ReadImageData);
  FImageDataLeft = 0;
  FReadingChunks = true;
  while (!EndSeen && !(FChunk.TypeIndex == ckIDAT && FImageDataLeft > 0)) {
    LoadChunk();
    DispatchChunk();
  }
  if (!EndSeen && RowsChangeAfterImageData()) {
    FImageData.reset();
    FImageDataSeen = false;
    CompressedData = std::make_unique<TMemoryStream>();
    ChunkSource().SetPosition(ChunkSource().Position() - 8);
    return false;
  }
  FReadingChunks = false;
  std::exception_ptr held;
  try {
    DecodeImageData();
  } catch (const Exception&) {
    if (FReadingChunks) throw;
    held = std::current_exception();
  }
  FReadingChunks = true;
  SkipImageData();
  while (!EndSeen) {
    LoadChunk();
    DispatchChunk();
    SkipImageData();
  }
  FReadingChunks = false;
  if (held) std::rethrow_exception(held);
  return true;
}

bool TZoReaderPNG::RowsChangeAfterImageData() {
  // Only the chunk heads are looked at, in a stream that can go back; the
  // stream under the read-ahead is left where it was.
  TStream& source = ChunkSource();
  const std::int64_t size = source.Size();
  std::int64_t at = source.Position();
  const std::int64_t resume = FStream->Position();
  if (size < 0 || at < 0 || resume < 0) return false;
  at += std::int64_t{FImageDataLeft} + 4;
  bool changes = false;
  std::uint8_t head[8];
  while (at + 8 <= size) {
    FStream->SetPosition(at);
    if (FStream->Read(head, sizeof head) != 8) break;
    const TChunkKind kind = ChunkKindOf(reinterpret_cast<const char*>(head + 4));
    if (kind == ckIEND) break;
    if (kind == ckPLTE || kind == cktRNS) {
      changes = true;
      break;
    }
    at += std::int64_t{GetBig32(head)} + 12;
  }
  FStream->SetPosition(resume);
  return changes;
}

std::int32_t TZoReaderPNG::ReadImageData(void* buffer, std::int32_t count) {
  // Left set where a chunk fails, for ReadStreamed to tell.
  FReadingChunks = true;
  while (FImageDataLeft == 0 && !EndSeen) {
    LoadChunk();
    DispatchChunk();
  }
  std::int32_t got = 0;
  if (FImageDataLeft > 0 && count > 0) {
    TStream& source = ChunkSource();
    const auto want = static_cast<std::int32_t>(
        std::min<std::uint32_t>(FImageDataLeft, static_cast<std::uint32_t>(count)));
    got = source.Read(buffer, want);
    if (got <= 0) throw PNGImageException(SChunkExceedsStream);
    FImageDataCRC = CRCUpdate(FImageDataCRC, buffer, got);
    FImageDataLeft -= static_cast<std::uint32_t>(got);
    if (FImageDataLeft == 0) CheckChunkCRCField(source, FImageDataCRC ^ All1Bits);
  }
  FReadingChunks = false;
  return got;
}

void TZoReaderPNG::SkipImageData() {
  std::uint8_t scratch[16384];
  while (FImageDataLeft > 0) ReadImageData(scratch, sizeof scratch);
}

}  // namespace zoimage
