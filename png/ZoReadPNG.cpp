// TZoReaderPNG: the format check, the chunk loop and what each chunk does.
#include "png/ZoReadPNG.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "deflate/ZoDeflateFormat.h"
#include "runtime/Overrides.h"
#include "runtime/Processors.h"
#include "runtime/ReadAheadStream.h"
#include "runtime/Streams.h"

namespace zoimage {

const char* const SNotPNGData = "This is not PNG-data";
const char* const SSecondIHDR = "Second IHDR chunk found";
const char* const SCriticalChunk = "Critical chunk %s not recognized";
const char* const SImpossiblePLTELength = "Impossible length for PLTE-chunk";
const char* const STooMuchAlpha = "To much alpha values for palette";
const char* const SUnsupportedFormat = "Unsupported bit depth %d for color type %d";
const char* const SInvalidFilterType = "Invalid filter type %d";
const char* const SImageDataEndsEarly = "Image data ends before the last row";
const char* const SImageTooLarge = "Image size %u x %u is too large";
const char* const SPixelsOverLimit =
    "Image of %llu pixels is over the caller's limit of %lld pixels";

namespace {

constexpr std::uint32_t HeaderDataSize = 13;

// A sample value that no grey or truecolour pixel has (they fill 48 bits at most).
constexpr TSampleValue NoPixelValue = ~TSampleValue{0};

// Blocks smaller than this are left to be touched by their first use.
constexpr std::int64_t TouchedAtLeast = std::int64_t{8} << 20;

// Large blocks are touched on several processors before their first use.
void TouchInParallel(std::uint8_t* block, std::int64_t bytes, std::int32_t asked) {
  if (ThreadLimit(asked) < 2 || bytes < TouchedAtLeast) return;
  TouchPages(block, static_cast<std::size_t>(bytes), asked);
}

}  // namespace

// The IDAT chunks' data where they lie in the stream's memory, in order.
class TZoReaderPNG::TImageDataCopy final : public TInflateCopy {
 public:
  explicit TImageDataCopy(const std::uint8_t* memory) : FMemory(memory) {}
  void Add(std::int64_t at, std::uint32_t length) {
    FPieces.push_back(TPiece{at, length});
    FBytes += length;
  }
  std::uint64_t Bytes() const { return FBytes; }
  void CopyAgain(std::uint8_t* stream, std::size_t count) override {
    for (const TPiece& piece : FPieces) {
      if (count == 0) break;
      const std::size_t n = std::min<std::size_t>(count, piece.Length);
      std::memcpy(stream, FMemory + piece.At, n);
      stream += n;
      count -= n;
    }
  }

 private:
  struct TPiece {
    std::int64_t At;
    std::uint32_t Length;
  };
  const std::uint8_t* FMemory;
  std::vector<TPiece> FPieces;
  std::uint64_t FBytes = 0;
};

TZoReaderPNG::TZoReaderPNG() = default;

// The chunk storage goes with FChunk.
TZoReaderPNG::~TZoReaderPNG() = default;

std::unique_ptr<TZoCustomImageReader> TZoReaderPNG::Create() {
  return std::make_unique<TZoReaderPNG>();
}

void TZoReaderPNG::LoadChunk() {
  if (CompressedData != nullptr && !FImageDataSeen) MakeRoomForImageData();
  TStream& source = ChunkSource();
  const std::uint32_t length = LoadChunkHead(source, FChunk, MaxChunkBytes);
  if (FImageData != nullptr && FChunk.TypeIndex == ckIDAT) {
    // Streamed: the data are read as the inflater asks for them.
    CheckChunkDataFits(source, length);
    FChunk.Length = length;
    FImageDataLeft = length;
    FImageDataCRC = CRCUpdate(All1Bits, FChunk.TypeCode, 4);
    if (length == 0) CheckChunkCRCField(source, FImageDataCRC ^ All1Bits);
    FImageDataSeen = true;
    FChunkDataAppended = true;
    return;
  }
  if (FImageDataCopy != nullptr && CompressedData != nullptr && FChunk.TypeIndex == ckIDAT) {
    FImageDataCopy->Add(source.Position(), length);
  }
  // IDAT data go straight to the end of CompressedData, one copy less.
  LoadChunkData(source, FChunk, length, CompressedData.get(), HeldChunkBytes());
  if (FChunk.TypeIndex == ckIDAT) FImageDataSeen = true;
  FChunkDataAppended = CompressedData != nullptr && FChunk.TypeIndex == ckIDAT;
}

std::uint32_t TZoReaderPNG::HeldChunkBytes() const {
  // A subclass's own chunk handling may read any chunk whole.
  if (DispatchChunkOverridden() || TakeTransparencyOverridden()) return MaxChunkLength;
  switch (FChunk.TypeIndex) {
    case ckPLTE:
      return MaxChunkLength;
    case cktRNS: {
      // A key of six bytes at most, or an alpha value per palette entry.
      const std::int64_t entries = ReaderPalette != nullptr ? ReaderPalette->Count() : 0;
      return static_cast<std::uint32_t>(std::max<std::int64_t>(entries, 6));
    }
    default:
      return 0;
  }
}

bool TZoReaderPNG::DispatchChunkOverridden() const {
  ZO_RETURN_OVERRIDDEN(TZoReaderPNG, DispatchChunk);
}

bool TZoReaderPNG::TakeTransparencyOverridden() const {
  ZO_RETURN_OVERRIDDEN(TZoReaderPNG, TakeTransparency);
}

void TZoReaderPNG::MakeRoomForImageData() {
  // Only a stream that can tell its size and go back is looked ahead in,
  // and only for chunks the stream holds whole: what is reserved here is
  // what loading the chunks reserves, made earlier.
  TStream& stream = ChunkSource();
  const std::int64_t position = stream.Position();
  const std::int64_t size = position >= 0 ? stream.Size() : -1;
  if (size < 0 || size - position < 12 + TouchedAtLeast) return;
  std::uint8_t head[8];
  const std::int32_t got = stream.Read(head, sizeof head);
  stream.SetPosition(position);
  if (got != 8 || std::memcmp(head + 4, ChunkTypeCodes[ckIDAT], 4) != 0) return;
  std::int64_t length = GetBig32(head);
  if (length > MaxChunkBytes || length > MaxChunkLength || length > size - position - 12) return;
  // Bytes in memory are looked ahead in further: the room of the whole run
  // of image data chunks, which an encoder often cuts into small ones.
  auto* memory = dynamic_cast<TCustomMemoryStream*>(FStream);
  if (memory != nullptr && memory->Size() == size) {
    const std::uint8_t* const bytes = memory->Memory();
    for (std::int64_t at = position + 12 + length; size - at >= 12;) {
      const std::int64_t next = GetBig32(bytes + at);
      if (std::memcmp(bytes + at + 4, ChunkTypeCodes[ckIDAT], 4) != 0 || next > MaxChunkBytes ||
          next > MaxChunkLength || next > size - at - 12) {
        break;
      }
      length += next;
      at += 12 + next;
    }
  }
  if (length < TouchedAtLeast) return;
  const std::int64_t start = CompressedData->Size();
  CompressedData->Reserve(start + length);
  TouchInParallel(CompressedData->Memory() + start, length, Threads);
}

void TZoReaderPNG::TouchImageStorage() {
  // Only as many pages as the image data can fill, so that a huge header
  // over a few bytes of data still costs nothing.
  auto* memory = dynamic_cast<TZoMemoryImage*>(FImage);
  std::uint8_t* const storage = memory != nullptr ? memory->IndexByteRow(0) : nullptr;
  if (storage == nullptr) return;
  TouchInParallel(storage,
                  std::min(std::int64_t{FImage->Width()} * FImage->Height(),
                           CompressedData->Size() * DeflateMaxExpansion),
                  Threads);
}

bool TZoReaderPNG::DoCheckFormat(TStream* stream) {
  // Whatever fails here only means "not PNG"; the framework says so.
  try {
    std::uint8_t signature[8];
    stream->ReadExactly(signature, sizeof signature);
    for (std::size_t i = 0; i < sizeof signature; ++i) {
      if (signature[i] != PNGSignature[i]) throw PNGImageException(SNotPNGData);
    }
    // The header's own size is the format's, never over a caller's limit:
    // a lower limit speaks for the chunks after it.
    const std::uint32_t length =
        LoadChunkHead(*stream, FChunk, std::max(MaxChunkBytes, HeaderDataSize));
    LoadChunkData(*stream, FChunk, length, nullptr, HeaderDataSize);
    if (FChunk.Length < HeaderDataSize) return false;
    const std::uint8_t* d = FChunk.Data.get();
    FHeader.Width = GetBig32(d);
    FHeader.Height = GetBig32(d + 4);
    FHeader.BitDepth = d[8];
    FHeader.ColorType = d[9];
    FHeader.Compression = d[10];
    FHeader.Filter = d[11];
    FHeader.Interlace = d[12];
  } catch (...) {
    return false;
  }
  return FHeader.Width != 0 && FHeader.Height != 0 && FHeader.Compression == 0 &&
         FHeader.Filter == 0 && FHeader.Interlace <= 1;
}

void TZoReaderPNG::CheckHeaderSize() const {
  constexpr std::uint32_t MaxSide = 0x7FFFFFFF;
  const std::uint64_t pixels = std::uint64_t{FHeader.Width} * FHeader.Height;
  const std::int64_t storage = FImage->UsesPalette() ? MaxPaletteModePixels : MaxColorModePixels;
  // Only a limit below what the image can hold is the caller's own.
  if (MaxPixels < storage &&
      pixels > static_cast<std::uint64_t>(std::max<std::int64_t>(MaxPixels, 0))) {
    throw ELimitExceeded(FormatText(SPixelsOverLimit, static_cast<unsigned long long>(pixels),
                                    static_cast<long long>(MaxPixels)));
  }
  if (FHeader.Width > MaxSide || FHeader.Height > MaxSide ||
      pixels > static_cast<std::uint64_t>(storage)) {
    throw PNGImageException(FormatText(SImageTooLarge, FHeader.Width, FHeader.Height));
  }
}

void TZoReaderPNG::DoReadImage(TStream* /*stream*/, TZoCustomImage* image) {
  // A key belongs to the file that carried it.
  HasTransparentKey = false;
  TransparentKey = 0;
  HeaderFormatRule();
  CheckHeaderSize();
  image->SetSize(static_cast<std::int32_t>(FHeader.Width),
                 static_cast<std::int32_t>(FHeader.Height));

  // Releases, on both paths, what this read made.
  struct TReadCleanup {
    TZoReaderPNG& Reader;
    ~TReadCleanup() {
      Reader.FInflateSource.reset();
      Reader.FImageData.reset();
      Reader.ReleaseRowMemory();
      Reader.CompressedData.reset();
      Reader.FImageDataCopy.reset();
      Reader.FOwnPalette.reset();
      Reader.ReaderPalette = nullptr;
      Reader.FRowIndices.reset();
      Reader.FRowBytes.reset();
      Reader.FRowColors.reset();
    }
  } cleanup{*this};

  TakeRowMemory();
  FImageDataSeen = false;
  EndSeen = false;
  const bool streamed = StreamsImageData();
  if (!streamed) {
    CompressedData = std::make_unique<TMemoryStream>();
    // A subclass's own chunk handling may put other bytes there.
    auto* memory = dynamic_cast<TCustomMemoryStream*>(FStream);
    if (memory != nullptr && !DispatchChunkOverridden()) {
      FImageDataCopy = std::make_unique<TImageDataCopy>(memory->Memory());
    }
  }
  {
    // Chunk heads, CRCs and small chunks come out of one read of the file
    // for many; the stream is left after the last byte of IEND.
    TReadAheadStream chunks(*FStream);
    FChunkSource = &chunks;
    struct TSourceReset {
      TStream*& Source;
      ~TSourceReset() { Source = nullptr; }
    } reset{FChunkSource};
    // Streamed to the end, or gathered from the first image data on.
    if (streamed && ReadStreamed()) return;
    while (!EndSeen) {
      LoadChunk();
      DispatchChunk();
    }
  }
  CompressedData->SetPosition(0);
  TouchImageStorage();
  DecodeImageData();
}

TInflateSourceSettings TZoReaderPNG::InflateSettings(std::uint64_t expected) {
  TInflateSourceSettings settings;
  settings.Threads = Threads;
  settings.Expected = expected;
  settings.ParallelFrom = ParallelInflateFrom;
  settings.ParallelRange = ParallelInflateRange;
  if (FImageDataCopy != nullptr &&
      FImageDataCopy->Bytes() == static_cast<std::uint64_t>(CompressedData->Size())) {
    settings.Copy = FImageDataCopy.get();
    settings.GiveBackStep = ImageDataGiveBackStep;
  }
  return settings;
}

void TZoReaderPNG::DispatchChunk() {
  switch (FChunk.TypeIndex) {
    case ckIHDR:
      throw PNGImageException(SSecondIHDR);
    case ckPLTE:
      TakePalette();
      break;
    case cktRNS:
      TakeTransparency();
      break;
    case ckIDAT:
      AppendImageData();
      break;
    case ckIEND:
      EndSeen = true;
      break;
    default:
      CheckUnknownChunk();
      break;
  }
}

void TZoReaderPNG::CheckUnknownChunk() {
  if (!IsCriticalChunk(FChunk.TypeCode)) return;
  const std::string code(FChunk.TypeCode, strnlen(FChunk.TypeCode, sizeof FChunk.TypeCode));
  throw PNGImageException(FormatText(SCriticalChunk, code.c_str()));
}

void TZoReaderPNG::AppendImageData() {
  if (FChunkDataAppended || FChunk.Length == 0) return;
  CompressedData->Seek(0, soFromEnd);
  CompressedData->WriteExactly(FChunk.Data.get(), static_cast<std::int32_t>(FChunk.Length));
}

void TZoReaderPNG::TakePalette() {
  if (FHeader.ColorType != 3) return;
  if (FImage->UsesPalette()) {
    ReaderPalette = FImage->Palette();
  } else {
    FOwnPalette = std::make_unique<TZoPalette>(0);
    ReaderPalette = FOwnPalette.get();
  }
  if (FChunk.Length % 3 != 0) throw PNGImageException(SImpossiblePLTELength);
  ReaderPalette->SetCount(0);
  const std::uint8_t* d = FChunk.Data.get();
  for (std::uint32_t i = 0; i < FChunk.Length; i += 3) {
    ReaderPalette->Add(TZoColor{static_cast<std::uint16_t>(d[i] * 257),
                                static_cast<std::uint16_t>(d[i + 1] * 257),
                                static_cast<std::uint16_t>(d[i + 2] * 257), 0xFFFF});
  }
}

void TZoReaderPNG::TakeTransparency() {
  const std::uint8_t* d = FChunk.Data.get();
  switch (FHeader.ColorType) {
    case 0:
      // A key shorter than one sample has nothing to compare; it is ignored.
      // A grey key beyond the bit depth's range matches no sample as it is.
      if (FChunk.Length < 2) return;
      TransparentKey = GetBig16(d);
      HasTransparentKey = true;
      break;
    case 2: {
      if (FChunk.Length < 6) return;
      const unsigned depth = FHeader.BitDepth;
      const std::uint16_t r = GetBig16(d);
      const std::uint16_t g = GetBig16(d + 2);
      const std::uint16_t b = GetBig16(d + 4);
      TransparentKey =
          TSampleValue{r} + (TSampleValue{g} << depth) + (TSampleValue{b} << (2 * depth));
      // Packed, a sample beyond the bit depth's range would spill into the
      // next one and name another colour; such a key names none.
      const std::uint32_t largest = (std::uint32_t{1} << depth) - 1;
      if (r > largest || g > largest || b > largest) TransparentKey = NoPixelValue;
      HasTransparentKey = true;
      break;
    }
    case 3: {
      const std::int64_t count = ReaderPalette != nullptr ? ReaderPalette->Count() : 0;
      if (FChunk.Length > count) throw PNGImageException(STooMuchAlpha);
      for (std::uint32_t i = 0; i < FChunk.Length; ++i) {
        const auto index = static_cast<std::int32_t>(i);
        TZoColor c = ReaderPalette->ColorAt(index);
        c.alpha = static_cast<std::uint16_t>(d[i] * 257);
        ReaderPalette->SetColorAt(index, c);
      }
      break;
    }
    default:
      break;
  }
}

void ZoReadPNGStartup() {
  ImageHandlers().RegisterReader(PNGTypeName, PNGExtensions, &TZoReaderPNG::Create);
}

// The registry and its entries belong to the image library.
void ZoReadPNGShutdown() {}

}  // namespace zoimage
