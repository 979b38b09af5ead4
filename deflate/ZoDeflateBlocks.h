// Deflate block coding: turns the blocks of a level-9 LZ77 parse into the
// bits zlib 1.2.13 writes for them (its trees, its stored / static / dynamic
// choice, its bit order), and wraps them in a zlib stream.
//
// A block's plan is a pure function of the block, so blocks are planned on
// any thread. Only a stored block's padding depends on where the block
// starts within a byte; a prefix sum over the blocks' bit lengths gives every
// block its start, and then blocks are emitted side by side into one buffer.
#pragma once

#include <cstdint>

#include "deflate/ZoDeflateFormat.h"
#include "runtime/Streams.h"

namespace zoimage {

// One symbol of the LZ77 parse: a literal (Distance 0, Value the byte) or a
// match (Distance 1 .. 32768, Value its length minus 3, 0 .. 255).
struct TDeflateSymbol {
  std::uint16_t Distance;
  std::uint8_t Value;
};

// One block as the parse closes it (zlib closes one every ZlibBlockSymbols
// symbols counted from the stream's start, and at the end).
struct TDeflateBlock {
  const TDeflateSymbol* Symbols;
  std::int32_t SymbolCount;   // 0 .. ZlibBlockSymbols
  const std::uint8_t* Input;  // the input bytes the block covers
  std::uint32_t InputLength;  // zlib's stored_len: strstart - block_start
  bool StoredAllowed;         // zlib's block_start >= 0 at the flush
  bool Last;
};

// How one block is coded. For a dynamic block: the code lengths and codes
// (bit-reversed, ready to send least significant bit first) of both trees,
// and the precode that sends their lengths.
struct TDeflateBlockPlan {
  TDeflateBlockKind Kind = TDeflateBlockKind::Static;
  bool Last = false;
  // The block's bits after its 3-bit header: the trees and the symbols with
  // the end-of-block code (static and dynamic); for a stored block the
  // length fields and the bytes, without the padding before them.
  std::uint64_t BodyBits = 0;
  std::int32_t LiteralCount = 0;   // HLIT + 257
  std::int32_t DistanceCount = 0;  // HDIST + 1
  std::int32_t PrecodeCount = 0;   // HCLEN + 4
  std::uint8_t LiteralLengths[DeflateLiteralCodes] = {};
  std::uint8_t DistanceLengths[DeflateDistanceCodes] = {};
  std::uint8_t PrecodeLengths[DeflatePrecodeCodes] = {};
  std::uint16_t LiteralCodes[DeflateLiteralCodes] = {};
  std::uint16_t DistanceCodes[DeflateDistanceCodes] = {};
  std::uint16_t PrecodeCodes[DeflatePrecodeCodes] = {};
};

// Plans block: builds both trees and the precode as zlib does and chooses
// the coding, stored only when the block allows it and its bytes plus the
// length fields do not exceed the coded size in bytes. Safe on any thread.
void PlanDeflateBlock(const TDeflateBlock& block, TDeflateBlockPlan& plan);

// The block's length in bits when it starts at bit startBit (0 .. 7) of a
// byte: header, a stored block's padding, body.
std::uint64_t DeflateBlockBits(const TDeflateBlockPlan& plan, unsigned startBit);

// Emits the planned block starting at bit startBit (0 .. 7) of dest[0].
// Writes every byte that holds one of the block's bits except a partial last
// byte, the bits below startBit in dest[0] as zero; dest[0] is written only
// when the block reaches past it. Returns the partial last byte (0 when the
// block ends on a byte boundary), which the caller ORs into place, as
// TZlibFraming::Seal does. Blocks emitted this way side by side never write
// the same byte, so they may be emitted on different threads.
std::uint8_t EmitDeflateBlock(const TDeflateBlock& block, const TDeflateBlockPlan& plan,
                              unsigned startBit, std::uint8_t* dest);

// The Adler-32 of the input block covers, for TZlibFraming::Place. Safe on
// any thread.
std::uint32_t DeflateBlockAdler(const TDeflateBlock& block);

// The frame of a zlib stream around blocks coded side by side: the header
// 0x78 0xDA, every block's place in the stream, the bytes two blocks share,
// and the Adler-32 trailer. Blocks are placed one after another; each is then
// emitted into its place, on any thread, and sealed, in order.
class TZlibFraming {
 public:
  // Appends the header to dest, which must stay alive until Finish.
  explicit TZlibFraming(TMemoryStream* dest);
  TZlibFraming(const TZlibFraming&) = delete;
  TZlibFraming& operator=(const TZlibFraming&) = delete;

  // Whether placing the planned block next grows dest's storage, which
  // moves it under blocks being emitted into it.
  bool PlacingGrows(const TDeflateBlockPlan& plan) const;
  // Places the planned block after the ones placed so far, sizing dest to
  // hold its whole bytes, and folds in its input's Adler-32 (of inputLength
  // bytes). Returns its first bit, counted from the first bit after the
  // header.
  // IN: blocks are placed in the order of the stream, the one marked Last
  // last. OUT: PlacedBits() is the block's end; dest's size covers every
  // byte that holds one of its bits but a partial last one.
  std::uint64_t Place(const TDeflateBlockPlan& plan, std::uint32_t adler,
                      std::uint32_t inputLength);
  // The bits placed so far, counted from the first bit after the header:
  // where the next block starts.
  std::uint64_t PlacedBits() const { return FBit; }
  // Where the placed block starting at startBit is emitted: valid until
  // dest's storage grows.
  std::uint8_t* EmitAt(std::uint64_t startBit) const;
  // Seals the next emitted block, in the order placed: its first byte takes
  // the partial last byte of the blocks before it, and its own partial last
  // byte (endByte, EmitDeflateBlock's result) is carried on.
  // IN: the block was emitted at EmitAt(startBit) and every block placed
  // before it is sealed. OUT: every byte before endBit / 8 is final.
  void Seal(std::uint64_t startBit, std::uint64_t endBit, std::uint8_t endByte);
  // Where dest's final bytes end: every byte before it stands as the
  // stream will have it.
  std::int64_t FinalEnd() const {
    return FBlocksOffset + static_cast<std::int64_t>(FSealedBit / 8);
  }
  // Writes the last partial byte and the Adler-32.
  // IN: every block placed is sealed, the last of them marked Last.
  void Finish();

 private:
  TMemoryStream* FDest;
  std::int64_t FBlocksOffset;  // where the blocks start in dest
  std::uint64_t FBit = 0;      // after the last placed block
  std::uint32_t FAdler = 1;
  std::uint8_t FCarry = 0;       // the bits of the byte the sealed blocks end in
  std::uint64_t FSealedBit = 0;  // after the last sealed block
};

}  // namespace zoimage
