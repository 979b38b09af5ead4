// TInflater: the steps of a zlib stream, the block headers, stored blocks,
// the careful decoding of the symbols the fast loop leaves, and the trailer.
#include "deflate/ZoInflate.h"

#include <algorithm>
#include <cstring>

#include "deflate/ZoChecksums.h"
#include "deflate/ZoInflateKernels.h"
#include "deflate/ZoInflateTables.h"
#include "runtime/Memory.h"

namespace zoimage {

struct TInflater::TTables {
  std::uint32_t Literals[InflateLiteralTableSize];
  std::uint32_t Distances[InflateDistanceTableSize];
};

namespace {

constexpr std::uint64_t LiteralMask = (1u << InflateLiteralRootBits) - 1;
constexpr std::uint64_t DistanceMask = (1u << InflateDistanceRootBits) - 1;

bool PathSupported(TInflatePath path) {
  switch (path) {
    case TInflatePath::Portable:
      return true;
#if ZO_INFLATE_X86
    case TInflatePath::SSE2:
      __builtin_cpu_init();
      return __builtin_cpu_supports("sse2");
    case TInflatePath::AVX2:
      __builtin_cpu_init();
      return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi2");
#endif
    default:
      return false;
  }
}

TInflateLoopFunction LoopOf(TInflatePath path) {
  switch (path) {
#if ZO_INFLATE_X86
    case TInflatePath::SSE2:
      return &InflateLoopSSE2;
    case TInflatePath::AVX2:
      return &InflateLoopAVX2;
#endif
    default:
      return &InflateLoopPortable;
  }
}

}  // namespace

TInflatePath TInflater::BestPath() {
  static const TInflatePath best = PathSupported(TInflatePath::AVX2)   ? TInflatePath::AVX2
                                   : PathSupported(TInflatePath::SSE2) ? TInflatePath::SSE2
                                                                       : TInflatePath::Portable;
  return best;
}

TInflater::TInflater(const std::uint8_t* stream, std::size_t size)
    : FStart(stream), FEnd(stream + size), FLoop(LoopOf(BestPath())) {
  FBits.In = stream;
}

TInflater::~TInflater() = default;

bool TInflater::UsePath(TInflatePath path) {
  if (!PathSupported(path)) return false;
  FLoop = LoopOf(path);
  return true;
}

TInflateStatus TInflater::Status() const {
  return FMode == TMode::Accepted  ? TInflateStatus::Accepted
         : FMode == TMode::Refused ? TInflateStatus::Refused
                                   : TInflateStatus::Going;
}

std::size_t TInflater::StreamLength() const { return FStreamLength; }

TInflateStatus TInflater::Decode(std::uint8_t*& out, std::uint8_t* end) {
  std::uint8_t* const start = out;
  std::uint8_t* checked = out;  // the Adler-32 sum has the bytes before this
  const std::uint8_t* const origin = out - std::min<std::uint64_t>(FProduced, DeflateWindowSize);
  bool full = false;
  while (!full && FMode != TMode::Accepted && FMode != TMode::Refused) {
    const TMode mode = FMode;
    switch (mode) {
      case TMode::Header:
        FMode = ReadHeader();
        break;
      case TMode::Block:
        FMode = ReadBlockHeader();
        break;
      case TMode::Stored:
        FMode = CopyStored(out, end);
        full = FMode == TMode::Stored;
        break;
      case TMode::Codes:
        FMode = DecodeCodes(out, end, origin);
        full = FMode == TMode::Codes || FMode == TMode::Match;
        break;
      case TMode::Match:
        FMode = CopyMatch(out, end);
        full = FMode == TMode::Match;
        break;
      case TMode::Trailer:
        FAdler = Adler32Update(FAdler, checked, static_cast<std::size_t>(out - checked));
        checked = out;
        FMode = ReadTrailer();
        break;
      case TMode::Accepted:
      case TMode::Refused:
        break;
    }
  }
  FAdler = Adler32Update(FAdler, checked, static_cast<std::size_t>(out - checked));
  FProduced += static_cast<std::uint64_t>(out - start);
  return Status();
}

// ---- Bits, carefully

void TInflater::Refill() {
  while (FBits.Count < 56) {
    std::uint64_t byte = 0;
    if (FBits.In < FEnd) {
      byte = *FBits.In++;
    } else {
      ++FPadded;
    }
    FBits.Bits |= byte << FBits.Count;
    FBits.Count += 8;
  }
}

std::uint32_t TInflater::TakeBits(unsigned n) {
  if (FBits.Count < n) Refill();
  const auto v = static_cast<std::uint32_t>(FBits.Bits & ((std::uint64_t{1} << n) - 1));
  DropBits(FBits, n);
  return v;
}

// Bits come in whole bytes, so the count of bits held says where a byte starts.
void TInflater::DropToByte() { DropBits(FBits, FBits.Count & 7); }

// ---- The steps

TInflater::TMode TInflater::ReadHeader() {
  const std::uint32_t method = TakeBits(8);
  const std::uint32_t flags = TakeBits(8);
  if (Overrun()) return TMode::Refused;
  if ((method << 8 | flags) % 31 != 0) return TMode::Refused;
  if ((method & 15) != 8) return TMode::Refused;
  if ((method >> 4) > 7) return TMode::Refused;  // a window above 32 KiB
  if (flags & 0x20) return TMode::Refused;       // a preset dictionary
  return TMode::Block;
}

TInflater::TMode TInflater::ReadBlockHeader() {
  if (FFinal) return TMode::Trailer;
  const std::uint32_t head = TakeBits(3);
  if (Overrun()) return TMode::Refused;
  FFinal = (head & 1) != 0;
  switch (head >> 1) {
    case 0: {
      DropToByte();
      const std::uint32_t length = TakeBits(16);
      const std::uint32_t complement = TakeBits(16);
      if (Overrun() || length != (~complement & 0xFFFF)) return TMode::Refused;
      // The whole bytes still held go back to the input, which the bytes
      // are copied from.
      FBits.In -= FBits.Count / 8 - FPadded;
      FBits.Bits = 0;
      FBits.Count = 0;
      FPadded = 0;
      FStoredLeft = length;
      return TMode::Stored;
    }
    case 1:
      FLiterals = FixedPairedLiteralTable();
      FDistances = FixedDistanceTable();
      return TMode::Codes;
    case 2:
      return ReadDynamicCodes();
    default:
      return TMode::Refused;
  }
}

TInflater::TMode TInflater::ReadDynamicCodes() {
  const unsigned literals = TakeBits(5) + 257;
  const unsigned distances = TakeBits(5) + 1;
  const unsigned precodes = TakeBits(4) + 4;
  if (literals > DeflateLiteralCodes || distances > DeflateDistanceCodes) return TMode::Refused;

  std::uint8_t precodeLengths[DeflatePrecodeCodes] = {};
  for (unsigned i = 0; i < precodes; ++i) {
    precodeLengths[DeflatePrecodeOrder[i]] = static_cast<std::uint8_t>(TakeBits(3));
  }
  if (Overrun()) return TMode::Refused;
  std::uint32_t precode[InflatePrecodeTableSize];
  if (!BuildInflateTable(TInflateCode::Precode, precodeLengths, DeflatePrecodeCodes, precode)) {
    return TMode::Refused;
  }

  // Codes 0-15 are lengths; 16 repeats the last length 3-6 times, 17 gives
  // 3-10 zeros, 18 gives 11-138 zeros. The two codes' lengths run on as one
  // sequence, and repeats may cross from one into the other.
  std::uint8_t lengths[DeflateLiteralCodes + DeflateDistanceCodes];
  const unsigned total = literals + distances;
  unsigned have = 0;
  while (have < total) {
    Refill();  // a codeword and its extra bits: 14 bits at most
    const std::uint32_t e = precode[FBits.Bits & (InflatePrecodeTableSize - 1)];
    DropBits(FBits, TInflateEntry::Drop(e));
    const std::uint32_t symbol = TInflateEntry::Value(e);
    if (symbol < DeflatePrecodeRepeat3To6) {
      lengths[have++] = static_cast<std::uint8_t>(symbol);
      continue;
    }
    std::uint8_t length = 0;
    unsigned repeat;
    if (symbol == DeflatePrecodeRepeat3To6) {
      if (have == 0) return TMode::Refused;
      length = lengths[have - 1];
      repeat = 3 + TakeBits(2);
    } else if (symbol == DeflatePrecodeZeros3To10) {
      repeat = 3 + TakeBits(3);
    } else {
      repeat = 11 + TakeBits(7);
    }
    if (repeat > total - have) return TMode::Refused;
    std::memset(lengths + have, length, repeat);
    have += repeat;
  }
  if (Overrun()) return TMode::Refused;
  if (lengths[DeflateEndOfBlock] == 0) return TMode::Refused;

  if (FTables == nullptr) FTables = std::make_unique<TTables>();
  if (!BuildInflateTable(TInflateCode::Literals, lengths, literals, FTables->Literals) ||
      !BuildInflateTable(TInflateCode::Distances, lengths + literals, distances,
                         FTables->Distances)) {
    return TMode::Refused;
  }
  PairInflateLiterals(FTables->Literals);
  FLiterals = FTables->Literals;
  FDistances = FTables->Distances;
  return TMode::Codes;
}

TInflater::TMode TInflater::CopyStored(std::uint8_t*& out, std::uint8_t* end) {
  const std::size_t n = std::min({std::size_t{FStoredLeft}, static_cast<std::size_t>(end - out),
                                  static_cast<std::size_t>(FEnd - FBits.In)});
  std::memcpy(out, FBits.In, n);
  out += n;
  FBits.In += n;
  FStoredLeft -= static_cast<std::uint32_t>(n);
  if (FStoredLeft == 0) return TMode::Block;
  if (FBits.In == FEnd) return TMode::Refused;  // cut short
  return TMode::Stored;
}

TInflater::TMode TInflater::DecodeCodes(std::uint8_t*& out, std::uint8_t* end,
                                        const std::uint8_t* origin) {
  using E = TInflateEntry;
  for (;;) {
    if (FEnd - FBits.In >= 8 && end - out >= static_cast<std::ptrdiff_t>(DeflateMaxMatch)) {
      TInflateLoop loop{FBits, FEnd - 8, out, end - DeflateMaxMatch, origin, FLiterals, FDistances};
      const TInflateLoopStop stop = FLoop(loop);
      FBits = loop.Bits;
      out = loop.Out;
      if (stop == TInflateLoopStop::EndOfBlock) return TMode::Block;
      if (stop == TInflateLoopStop::Refused) return TMode::Refused;
    }

    // One symbol, near the end of the input or of the room. A literal
    // entry's second byte stands where other entries have their flags.
    Refill();
    std::uint32_t e = FLiterals[FBits.Bits & LiteralMask];
    unsigned rootBits = 0;
    if (!(e & E::Literal) && (e & E::Subtable)) {
      rootBits = E::Drop(e);
      e = FLiterals[E::SubtableIndex(e, FBits.Bits >> rootBits)];
    }
    // A literal or a match waits for room; nothing of it is taken yet.
    if (e & E::Literal) {
      if (out == end) return TMode::Codes;
      // Two literals with room for one: the first alone.
      if ((e & E::TwoLiterals) && end - out < 2) {
        e = E::Literal | std::uint32_t{E::FirstLiteral(e)} << 16 | E::FirstDrop(e);
      }
      DropBits(FBits, rootBits + E::Drop(e));
      if (Overrun()) return TMode::Refused;
      *out++ = E::FirstLiteral(e);
      if (e & E::TwoLiterals) *out++ = E::SecondLiteral(e);
      continue;
    }
    if (e & E::Invalid) return TMode::Refused;
    if (!(e & E::EndOfBlock) && out == end) return TMode::Codes;
    DropBits(FBits, rootBits);
    const std::uint32_t length = E::Decode(e, FBits.Bits);
    DropBits(FBits, E::Drop(e));
    if (Overrun()) return TMode::Refused;
    if (e & E::EndOfBlock) return TMode::Block;

    // The distance: 36 bits or more are left for its 28.
    std::uint32_t d = FDistances[FBits.Bits & DistanceMask];
    rootBits = 0;
    if (d & E::Subtable) {
      rootBits = E::Drop(d);
      d = FDistances[E::SubtableIndex(d, FBits.Bits >> rootBits)];
    }
    if (d & E::Invalid) return TMode::Refused;
    DropBits(FBits, rootBits);
    const std::uint32_t distance = E::Decode(d, FBits.Bits);
    DropBits(FBits, E::Drop(d));
    if (Overrun()) return TMode::Refused;
    if (distance > static_cast<std::size_t>(out - origin)) return TMode::Refused;
    FMatchLeft = length;
    FMatchDistance = distance;
    if (CopyMatch(out, end) == TMode::Match) return TMode::Match;
  }
}

TInflater::TMode TInflater::CopyMatch(std::uint8_t*& out, std::uint8_t* end) {
  const std::size_t n = std::min(std::size_t{FMatchLeft}, static_cast<std::size_t>(end - out));
  const std::uint8_t* src = out - FMatchDistance;
  for (std::size_t i = 0; i < n; ++i) out[i] = src[i];
  out += n;
  FMatchLeft -= static_cast<std::uint32_t>(n);
  return FMatchLeft > 0 ? TMode::Match : TMode::Codes;
}

TInflater::TMode TInflater::ReadTrailer() {
  DropToByte();
  std::uint32_t sum = 0;
  for (int i = 0; i < 4; ++i) sum = sum << 8 | TakeBits(8);
  if (Overrun() || sum != FAdler) return TMode::Refused;
  FStreamLength = static_cast<std::size_t>(FBits.In - FStart) - (FBits.Count / 8 - FPadded);
  return TMode::Accepted;
}

// ---- TInflateReader

namespace {

// The window: the history matches reach into, then the bytes one call of
// the inflater makes, small enough to stay in the processor's cache.
constexpr std::size_t ReaderChunk = std::size_t{256} << 10;
constexpr std::size_t ReaderWindow = DeflateWindowSize + ReaderChunk;

}  // namespace

TInflateReader::TInflateReader(const std::uint8_t* stream, std::size_t size)
    : FInflater(stream, size), FWindow(NewArray<std::uint8_t>(ReaderWindow + InflateSlack)) {}

void TInflateReader::Make() {
  if (FEnd == ReaderWindow) {
    std::memmove(FWindow.get(), FWindow.get() + FEnd - DeflateWindowSize, DeflateWindowSize);
    FBegin = FEnd = DeflateWindowSize;
  }
  std::uint8_t* at = FWindow.get() + FEnd;
  FInflater.Decode(at, FWindow.get() + ReaderWindow);
  FEnd = static_cast<std::size_t>(at - FWindow.get());
}

std::size_t TInflateReader::Read(std::uint8_t* dest, std::size_t count) {
  std::size_t done = 0;
  while (done < count) {
    if (FBegin == FEnd) {
      if (Status() != TInflateStatus::Going) break;
      Make();
      continue;
    }
    const std::size_t n = std::min(FEnd - FBegin, count - done);
    std::memcpy(dest + done, FWindow.get() + FBegin, n);
    FBegin += n;
    done += n;
  }
  return done;
}

std::uint64_t TInflateReader::Skip(std::uint64_t count) {
  std::uint64_t done = 0;
  while (done < count) {
    if (FBegin == FEnd) {
      if (Status() != TInflateStatus::Going) break;
      Make();
      continue;
    }
    const std::size_t n =
        static_cast<std::size_t>(std::min<std::uint64_t>(FEnd - FBegin, count - done));
    FBegin += n;
    done += n;
  }
  return done;
}

TInflateStatus TInflateReader::Finish() {
  while (Status() == TInflateStatus::Going) {
    FBegin = FEnd;
    Make();
  }
  return Status();
}

// ---- One call

bool InflateWhole(const std::uint8_t* stream, std::size_t size, std::vector<std::uint8_t>& out,
                  TInflatePath path, std::size_t step) {
  TInflater inflater(stream, size);
  inflater.UsePath(path);
  out.resize(std::max<std::size_t>(4 * size, 4096) + InflateSlack);
  std::size_t made = 0;
  for (;;) {
    const std::size_t room = out.size() - InflateSlack - made;
    if (room == 0) {
      out.resize(2 * out.size());
      continue;
    }
    std::uint8_t* at = out.data() + made;
    std::uint8_t* const end = at + (step != 0 ? std::min(step, room) : room);
    const TInflateStatus status = inflater.Decode(at, end);
    made = static_cast<std::size_t>(at - out.data());
    if (status != TInflateStatus::Going) {
      out.resize(made);
      return status == TInflateStatus::Accepted;
    }
  }
}

}  // namespace zoimage
