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

// The path of a loop the chooser gives.
TInflatePath TInflater::BestPath() {
  // The initialiser runs once, on the first call, and later calls return the stored answer. The
  // path is found by comparing the chosen function's address with the known loops, and any other
  // loop counts as Portable.
  static const TInflatePath best = [] {
#if ZO_INFLATE_X86
    const TInflateLoopFunction loop = ChooseInflateLoop();
    if (loop == &InflateLoopAVX2) return TInflatePath::AVX2;
    if (loop == &InflateLoopSSE2) return TInflatePath::SSE2;
#endif
    return TInflatePath::Portable;
  }();
  return best;
}

TInflater::TInflater(const std::uint8_t* stream, std::size_t size)
    : FReader(stream, size), FLoop(ChooseInflateLoop()) {}

TInflater::~TInflater() = default;

bool TInflater::UsePath(TInflatePath path) {
  // The comparison relies on the enumerators of TInflatePath standing in rising order of what they
  // ask of the processor.
  if (path > BestPath()) return false;
  FLoop = ChooseInflateLoop(path);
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
  // The start of the history a match may reach. With 100 bytes produced so far it is out - 100, so
  // a distance of 101 at the first new byte is refused; from 32768 bytes on it is a full window
  // back.
  const std::uint8_t* const origin = out - std::min<std::uint64_t>(FProduced, DeflateWindowSize);
  bool full = false;
  // Each pass runs one step, which returns the mode to go on in. A step that hands back its own
  // mode, or Match, has run out of room; it keeps its progress in members, so the next call
  // resumes there.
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
        // The sum must cover every byte made before ReadTrailer compares it. Moving checked up to
        // out keeps the update after the loop from adding the same bytes twice.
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

// ---- The steps

TInflater::TMode TInflater::ReadHeader() {
  const auto method = static_cast<std::uint8_t>(FReader.Take(8));
  const auto flags = static_cast<std::uint8_t>(FReader.Take(8));
  if (FReader.Overrun() || !ZlibHeaderAccepted(method, flags)) return TMode::Refused;
  return TMode::Block;
}

TInflater::TMode TInflater::ReadBlockHeader() {
  // The final block also ends in Block mode, so this test must come before any more bits are read
  // as a block header.
  if (FFinal) return TMode::Trailer;
  if (FCodes == nullptr) FCodes = std::make_unique<TInflateCodes>();
  TBlockHead head;
  const TBlockHeadVerdict verdict = ReadBlockHead(FReader, head, *FCodes, TLiteralEntries::Paired);
  FFinal = head.Final;
  switch (verdict) {
    case TBlockHeadVerdict::Stored:
      FStoredLeft = head.StoredLength;
      return TMode::Stored;
    case TBlockHeadVerdict::Codes:
      // Kept as members because a block may span several calls to Decode, and its header is read
      // only once.
      FLiterals = head.Literals;
      FDistances = head.Distances;
      return TMode::Codes;
    case TBlockHeadVerdict::Refused:
      break;
  }
  return TMode::Refused;
}

TInflater::TMode TInflater::CopyStored(std::uint8_t*& out, std::uint8_t* end) {
  // Copies straight from B.In, past the bit buffer, so B.In must already stand at the first stored
  // byte. With 1000 bytes left, room for 300 and ample input, n is 300 and 700 wait for the next
  // call.
  const std::size_t n = std::min({std::size_t{FStoredLeft}, static_cast<std::size_t>(end - out),
                                  static_cast<std::size_t>(FReader.End - FReader.B.In)});
  std::memcpy(out, FReader.B.In, n);
  out += n;
  FReader.B.In += n;
  FStoredLeft -= static_cast<std::uint32_t>(n);
  if (FStoredLeft == 0) return TMode::Block;
  // Tested after the block's own end and before Stored is returned, so Stored always means that
  // the room is full, which Decode relies on to stop.
  if (FReader.B.In == FReader.End) return TMode::Refused;  // cut short
  return TMode::Stored;
}

TInflater::TMode TInflater::DecodeCodes(std::uint8_t*& out, std::uint8_t* end,
                                        const std::uint8_t* origin) {
  using E = TInflateEntry;
  for (;;) {
    // The fast loop runs only with 8 bytes of input and room for a longest match; otherwise its
    // limits, End - 8 and end - DeflateMaxMatch, could lie before the current positions. When it
    // stops short of the block's end, one symbol is decoded below and the test is made again.
    if (FReader.End - FReader.B.In >= 8 &&
        end - out >= static_cast<std::ptrdiff_t>(DeflateMaxMatch)) {
      TInflateLoop loop{FReader.B, FReader.End - 8, out,       end - DeflateMaxMatch,
                        origin,    FLiterals,       FDistances};
      const TInflateLoopStop stop = FLoop(loop);
      FReader.B = loop.Bits;
      out = loop.Out;
      if (stop == TInflateLoopStop::EndOfBlock) return TMode::Block;
      if (stop == TInflateLoopStop::Refused) return TMode::Refused;
    }

    // One symbol, near the end of the input or of the room. A literal
    // entry's second byte stands where other entries have their flags.
    FReader.Refill();
    std::uint32_t e = FLiterals[FReader.B.Bits & InflateLiteralMask];
    unsigned rootBits = 0;
    if (!(e & E::Literal) && (e & E::Subtable)) {
      // The root bits are noted but not dropped yet: if the symbol has to wait for room, the next
      // call must find its whole codeword again.
      rootBits = E::Drop(e);
      e = FLiterals[E::SubtableIndex(e, FReader.B.Bits >> rootBits)];
    }
    // A literal or a match waits for room; nothing of it is taken yet.
    if (e & E::Literal) {
      if (out == end) return TMode::Codes;
      // Two literals with room for one: the first alone.
      if ((e & E::TwoLiterals) && end - out < 2) {
        // The entry is rebuilt as a single literal with only the first codeword's bits to drop, so
        // the second codeword stays in the reader and is decoded by the next call.
        e = E::Literal | std::uint32_t{E::FirstLiteral(e)} << 16 | E::FirstDrop(e);
      }
      DropBits(FReader.B, rootBits + E::Drop(e));
      // Checked after the drop and before the byte is written, so a literal whose bits run past
      // the input's end is never output.
      if (FReader.Overrun()) return TMode::Refused;
      *out++ = E::FirstLiteral(e);
      if (e & E::TwoLiterals) *out++ = E::SecondLiteral(e);
      continue;
    }
    if (e & E::Invalid) return TMode::Refused;
    // An end of block needs no room. A stream whose last byte exactly fills the room can therefore
    // still reach its trailer and be accepted in the same call.
    if (!(e & E::EndOfBlock) && out == end) return TMode::Codes;
    DropBits(FReader.B, rootBits);
    const std::uint32_t length = E::Decode(e, FReader.B.Bits);
    DropBits(FReader.B, E::Drop(e));
    if (FReader.Overrun()) return TMode::Refused;
    if (e & E::EndOfBlock) return TMode::Block;

    // The distance: 36 bits or more are left for its 28.
    std::uint32_t d = FDistances[FReader.B.Bits & InflateDistanceMask];
    rootBits = 0;
    if (d & E::Subtable) {
      rootBits = E::Drop(d);
      d = FDistances[E::SubtableIndex(d, FReader.B.Bits >> rootBits)];
    }
    if (d & E::Invalid) return TMode::Refused;
    DropBits(FReader.B, rootBits);
    const std::uint32_t distance = E::Decode(d, FReader.B.Bits);
    DropBits(FReader.B, E::Drop(d));
    if (FReader.Overrun()) return TMode::Refused;
    if (distance > static_cast<std::size_t>(out - origin)) return TMode::Refused;
    FMatchLeft = length;
    FMatchDistance = distance;
    // The length and distance are stored first, so a match cut by the room can go on from them. A
    // match that fits returns Codes, and the loop takes the next symbol.
    if (CopyMatch(out, end) == TMode::Match) return TMode::Match;
  }
}

TInflater::TMode TInflater::CopyMatch(std::uint8_t*& out, std::uint8_t* end) {
  const std::size_t n = std::min(std::size_t{FMatchLeft}, static_cast<std::size_t>(end - out));
  const std::uint8_t* src = out - FMatchDistance;
  // Copies byte by byte, going forward, because source and destination may overlap: distance 1 and
  // length 5 repeat the last byte five times. A memcpy would be undefined there.
  for (std::size_t i = 0; i < n; ++i) out[i] = src[i];
  out += n;
  FMatchLeft -= static_cast<std::uint32_t>(n);
  return FMatchLeft > 0 ? TMode::Match : TMode::Codes;
}

TInflater::TMode TInflater::ReadTrailer() {
  std::uint32_t sum = 0;
  if (!ReadZlibTrailer(FReader, sum) || sum != FAdler) return TMode::Refused;
  // B.In runs ahead of the bits used, so the whole bytes still in the bit buffer are subtracted,
  // less the padding bytes that never came from the input. With B.In at 110, 40 bits held and 2
  // bytes of padding, the length is 110 - (5 - 2) = 107.
  FStreamLength = static_cast<std::size_t>(FReader.B.In - FReader.Start) -
                  (FReader.B.Count / 8 - FReader.Padded);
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
  // Callers come here only with FBegin == FEnd, since the slide discards bytes not yet given. The
  // last 32768 bytes move from offset 262144 to 0 as history for later matches, leaving 262144
  // bytes of room.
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
      // Looked at only once the window is empty, so bytes made before a refusal are still handed
      // out.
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
    // The minimum is taken in 64 bits because count may exceed size_t; the result is at most FEnd
    // - FBegin, so the cast loses nothing.
    const std::size_t n =
        static_cast<std::size_t>(std::min<std::uint64_t>(FEnd - FBegin, count - done));
    FBegin += n;
    done += n;
  }
  return done;
}

TInflateStatus TInflateReader::Finish() {
  while (Status() == TInflateStatus::Going) {
    // Marks the unread bytes as given, which Make needs before it may slide the window.
    FBegin = FEnd;
    Make();
  }
  return Status();
}

// ---- One call

bool InflateWhole(const std::uint8_t* stream, std::size_t size, std::vector<std::uint8_t>& out,
                  TInflatePath path, std::size_t step) {
  TInflater inflater(stream, size);
  // When the processor lacks the path, the call changes nothing and the loop picked by the
  // constructor is used.
  inflater.UsePath(path);
  out.resize(std::max<std::size_t>(4 * size, 4096) + InflateSlack);
  std::size_t made = 0;
  for (;;) {
    const std::size_t room = out.size() - InflateSlack - made;
    if (room == 0) {
      // Growing keeps the bytes made, which later matches reach back into, but may move them, so
      // at and end are computed afresh on each pass. From 4160 bytes with 4096 made, the size
      // becomes 8320 and the room 4160.
      out.resize(2 * out.size());
      continue;
    }
    std::uint8_t* at = out.data() + made;
    std::uint8_t* const end = at + (step != 0 ? std::min(step, room) : room);
    const TInflateStatus status = inflater.Decode(at, end);
    made = static_cast<std::size_t>(at - out.data());
    if (status != TInflateStatus::Going) {
      // Cuts off the slack and the unused room. After a refusal, out keeps the bytes made before
      // it.
      out.resize(made);
      return status == TInflateStatus::Accepted;
    }
  }
}

}  // namespace zoimage
