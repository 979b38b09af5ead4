// The engine: the parse's symbols cut into zlib's blocks, coded as they
// become final.
#include "png/ZoDeflate.h"

#include <algorithm>
#include <new>
#include <vector>

#include "png/ZoDeflateBlocks.h"
#include "png/ZoDeflateParse.h"
#include "runtime/Exceptions.h"

namespace {

// zlib's symbol buffer at memLevel 8 holds this many; a full one closes the
// block.
constexpr std::int32_t BlockSymbols = 16383;

inline std::uint64_t SymbolLength(const TDeflateSymbol& s) {
  return s.Distance == 0 ? 1 : std::uint64_t{s.Value} + 3;
}

// Takes the true parse's symbols in order, closes a block where zlib does
// and codes closed blocks on demand.
class TBlockCutter {
 public:
  TBlockCutter(const TDeflateFeed& feed, TMemoryStream* dest, std::int32_t threads)
      : FFeed(feed), FWriter(dest), FThreads(threads) {}

  // Slides of the true parse, in order, before the symbols they precede.
  void AddSlides(const std::vector<std::uint64_t>& slides, std::uint64_t from, std::uint64_t to) {
    for (std::uint64_t s : slides) {
      if (s >= from && s < to) FSlides.push_back(s);
    }
  }

  // Symbols that follow the ones added so far; finalLiteral when the last of
  // them is the literal the end of input leaves waiting, which closes no
  // block.
  void Add(const TDeflateSymbol* symbols, std::size_t count, bool finalLiteral) {
    try {
      FPending.insert(FPending.end(), symbols, symbols + count);
    } catch (const std::bad_alloc&) {
      RaiseOutOfMemory();
    }
    for (std::size_t i = 0; i < count; ++i) {
      const std::uint64_t length = SymbolLength(symbols[i]);
      FPosition += length;
      ++FProcessed;
      if (++FOpenCount < BlockSymbols || (finalLiteral && i + 1 == count)) continue;
      // The step that emitted the symbol: a literal's loop top is the byte
      // after it, a match's the byte after its start.
      const std::uint64_t loopTop = length == 1 ? FPosition : FPosition - length + 1;
      Close(loopTop, false);
    }
  }

  // Codes the blocks closed so far.
  void Flush() {
    if (FClosed.empty()) return;
    for (std::size_t i = 0; i < FClosed.size(); ++i) {
      FClosed[i].Symbols = FPending.data() + FClosedOffsets[i];
    }
    FWriter.AddBlocks(FClosed.data(), static_cast<std::int32_t>(FClosed.size()), FThreads);
    FPending.erase(FPending.begin(),
                   FPending.begin() + static_cast<std::ptrdiff_t>(FProcessed - FOpenCount));
    FProcessed = FOpenCount;
    FClosed.clear();
    FClosedOffsets.clear();
  }

  // The last block, at the end of input.
  void Finish() {
    Close(FFeed.Length, true);
    Flush();
    FWriter.Finish();
  }

 private:
  void Close(std::uint64_t loopTop, bool last) {
    while (FSlideCount < FSlides.size() && FSlides[FSlideCount] <= loopTop) ++FSlideCount;
    const std::uint64_t base = FSlideCount * DeflateWindowSize;
    TDeflateBlock block{};
    block.SymbolCount = static_cast<std::int32_t>(FOpenCount);
    block.Input = FFeed.Data + FBlockStart;
    block.InputLength = static_cast<std::uint32_t>(FPosition - FBlockStart);
    block.StoredAllowed = FBlockStart >= base;
    block.Last = last;
    try {
      FClosed.push_back(block);
      FClosedOffsets.push_back(FProcessed - FOpenCount);
    } catch (const std::bad_alloc&) {
      RaiseOutOfMemory();
    }
    FBlockStart = FPosition;
    FOpenCount = 0;
  }

  TDeflateFeed FFeed;
  TZlibBlockWriter FWriter;
  std::int32_t FThreads;
  std::vector<TDeflateSymbol> FPending;  // of the closed blocks, then the open one
  std::vector<TDeflateBlock> FClosed;
  std::vector<std::size_t> FClosedOffsets;  // their symbols in FPending
  std::size_t FOpenCount = 0;
  std::size_t FProcessed = 0;   // the symbols of FPending that Add went through
  std::uint64_t FPosition = 0;  // after the last symbol
  std::uint64_t FBlockStart = 0;
  std::vector<std::uint64_t> FSlides;
  std::size_t FSlideCount = 0;  // slides at or before the last block's end
};

// The whole parse on the calling thread, coded a window of blocks at a time.
void DeflateSequentially(const TDeflateFeed& feed, TBlockCutter& cutter) {
  constexpr std::uint64_t Stride = 16 * DeflateWindowSize;
  auto parser = std::make_unique<TDeflateParser>();
  parser->Start(feed, 0);
  std::uint64_t from = 0;
  while (!parser->Finished()) {
    parser->Run(parser->Position() + Stride);
    // A slide at the loop top the parse stops at comes with the next run.
    const std::uint64_t to = parser->Finished() ? UINT64_MAX : parser->Position();
    cutter.AddSlides(parser->Slides(), from, to);
    from = to;
    std::vector<TDeflateSymbol>& symbols = parser->Symbols();
    cutter.Add(symbols.data(), symbols.size(), parser->Finished() && parser->LastIsFinalLiteral());
    symbols.clear();
    cutter.Flush();
  }
}

}  // namespace

bool DeflateEngineWins(std::uint64_t length, std::int32_t threads) {
  return threads > 1 && length >= 4 * DeflateWindowSize;
}

void DeflateScanlines(const std::uint8_t* data, std::uint64_t length, std::uint64_t callLength,
                      TMemoryStream* dest, std::int32_t threads) {
  TDeflateFeed feed;
  feed.Data = data;
  feed.Length = length;
  feed.CallLength = callLength;
  TBlockCutter cutter(feed, dest, std::max(threads, 1));
  DeflateSequentially(feed, cutter);
  cutter.Finish();
}
