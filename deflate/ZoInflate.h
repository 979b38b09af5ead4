// Our inflater: a zlib stream (zlib header, deflate blocks, Adler-32) held
// whole in memory, decoded as strictly as zlib 1.2.13's inflate with 15
// window bits decodes it, and faster. It only ever says "accepted, here are
// the bytes" or "not accepted"; whoever must tell why a stream is refused
// asks zlib.
//
// What zlib refuses, it refuses: a header whose check fails, another method
// than 8, a window above 32 KiB, a preset dictionary; block type 3; a stored
// length that its complement does not match; more than 286 literal/length or
// 30 distance codes; codeword lengths over-subscribed or incomplete (except
// one codeword of one bit for literals/lengths or distances, and no distance
// codewords at all, which then may not be used); a repeat of lengths with
// none before it or past the last; no codeword for the end of a block; the
// fixed codes' literal/lengths 286, 287 and distances 30, 31; a distance
// beyond the bytes made; a stream cut anywhere, its trailer included; a
// trailer that is not the Adler-32 of the bytes. What follows the trailer is
// not looked at.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "deflate/ZoInflateHeader.h"
#include "deflate/ZoInflateLoop.h"

namespace zoimage {

enum class TInflateStatus : std::uint8_t {
  Going,     // the room given is full; more bytes may follow
  Accepted,  // the stream is whole, its checksum matched: no more bytes
  Refused,   // zlib's inflate would not take the stream to its end
};

// Bytes past the room given that a call to Decode may overwrite.
inline constexpr std::size_t InflateSlack = 64;

class TInflater {
 public:
  // stream holds size bytes, which stay put while the inflater lives.
  TInflater(const std::uint8_t* stream, std::size_t size);
  ~TInflater();
  TInflater(const TInflater&) = delete;
  TInflater& operator=(const TInflater&) = delete;

  // Makes the next bytes of the stream in [out, end) and moves out past
  // them. Going: the room is full (out == end) and the stream goes on.
  // Accepted, Refused: final; every later call says it again and makes
  // nothing. Bytes made before a refusal are the stream's own, as zlib
  // would have made them.
  // IN: the min(32768, Produced()) bytes before out are the last ones made;
  //     the InflateSlack bytes from end on may be overwritten.
  TInflateStatus Decode(std::uint8_t*& out, std::uint8_t* end);

  TInflateStatus Status() const;
  std::uint64_t Produced() const { return FProduced; }
  // The bytes of the input the stream took, trailer included, once accepted.
  std::size_t StreamLength() const;
  // The first byte of the input that later calls may read: those before it
  // are done with.
  std::size_t InputNeededFrom() const { return static_cast<std::size_t>(FReader.Position() / 8); }

  // The fast loop's instruction set. UsePath is false, and changes nothing,
  // when the processor lacks the set.
  static TInflatePath BestPath();
  bool UsePath(TInflatePath path);

 private:
  // The steps of a stream and how they follow each other:
  //   Header  -> Block                (or Refused)
  //   Block   -> Stored, Codes         a block's header; Trailer after the final block
  //   Stored  -> Block                 FStoredLeft bytes copied
  //   Codes   -> Block                 at the end-of-block codeword
  //   Codes   -> Match -> Codes        a match cut by the end of the room
  //   Trailer -> Accepted             (or Refused)
  enum class TMode : std::uint8_t {
    Header,
    Block,
    Stored,
    Codes,
    Match,
    Trailer,
    Accepted,
    Refused
  };

  TMode ReadHeader();
  TMode ReadBlockHeader();
  TMode CopyStored(std::uint8_t*& out, std::uint8_t* end);
  TMode DecodeCodes(std::uint8_t*& out, std::uint8_t* end, const std::uint8_t* origin);
  TMode CopyMatch(std::uint8_t*& out, std::uint8_t* end);
  TMode ReadTrailer();

  TInflateBitReader FReader;
  TMode FMode = TMode::Header;
  bool FFinal = false;
  std::uint32_t FStoredLeft = 0;
  std::uint32_t FMatchLeft = 0;
  std::uint32_t FMatchDistance = 0;
  std::uint64_t FProduced = 0;
  std::uint32_t FAdler = 1;
  std::size_t FStreamLength = 0;
  const std::uint32_t* FLiterals = nullptr;
  const std::uint32_t* FDistances = nullptr;
  std::unique_ptr<TInflateCodes> FCodes;  // a dynamic block's
  TInflateLoopFunction FLoop;
};

// Our inflater read as a sequence of bytes, for a caller that changes the
// bytes it is given (a PNG reader unfilters rows where they lie): they are
// made in a window of the reader's own, behind the 32 KiB made last, and
// copied out.
class TInflateReader {
 public:
  // stream holds size bytes, which stay put while the reader lives.
  TInflateReader(const std::uint8_t* stream, std::size_t size);

  // Up to count next bytes of the stream into dest: fewer only where the
  // stream has been accepted or refused (Status says which).
  std::size_t Read(std::uint8_t* dest, std::size_t count);
  // Read, the bytes dropped.
  std::uint64_t Skip(std::uint64_t count);
  // Makes the rest of the stream, and drops it: the final status.
  TInflateStatus Finish();
  TInflateStatus Status() const { return FInflater.Status(); }
  std::size_t InputNeededFrom() const { return FInflater.InputNeededFrom(); }

 private:
  // Makes more bytes after FEnd, first sliding the window when it is full.
  void Make();

  TInflater FInflater;
  std::unique_ptr<std::uint8_t[]> FWindow;
  std::size_t FBegin = 0;  // the next byte to give
  std::size_t FEnd = 0;    // the end of the bytes made
};

// The whole stream inflated into out (replacing what it held): true when
// accepted. Each call to Decode gets room for at most step bytes (0: as much
// as out has), so that tests reach the paths of a room that runs out.
bool InflateWhole(const std::uint8_t* stream, std::size_t size, std::vector<std::uint8_t>& out,
                  TInflatePath path = TInflater::BestPath(), std::size_t step = 0);

}  // namespace zoimage
