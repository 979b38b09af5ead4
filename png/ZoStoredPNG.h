// The rows of an 8-bit indexed PNG whose image data are zlib stored blocks
// (what file2png makes of bytes that do not compress), found where they lie
// in the file's bytes: no inflating and no copying. Every check a read makes
// of such a file is made, on threads: each chunk's CRC, every stored block's
// head and length complement, the Adler-32, each row's filter byte. Only a
// file beyond doubt is taken: any other (another chunk, a filter, a short
// palette, anything broken) is left to the reader, whose own path refuses
// it with its own failure.
//
// Roles: the calling thread walks the chunks and the stored blocks and
// places the rows (a few bytes of every 16 KiB); the threads then check
// pieces of the file side by side, each piece's parts of the chunks' CRCs
// and of the Adler-32, which the calling thread combines in order, and the
// filter bytes of some rows. The memory held is a piece per row and per
// stored block, besides the file's bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace zoimage {

// Columns From .. (the next piece's From) - 1 of a row, at Bytes.
struct TRowPiece {
  const std::uint8_t* Bytes;
  std::uint32_t From;
};

class TStoredIndexRows {
 public:
  // Takes the rows of the whole PNG file in bytes, which must outlive this,
  // checking it on up to threads threads. False, holding nothing, for any
  // file but a sound one of this shape: signature, IHDR of 8-bit indices
  // without interlacing, a PLTE of 256 entries, IDAT chunks, an empty IEND
  // at the end of the file; one zlib stream of stored blocks that holds the
  // rows exactly, each row unfiltered.
  bool Take(const std::uint8_t* bytes, std::size_t size, std::int32_t threads);

  std::int32_t Width() const { return FWidth; }
  std::int32_t Height() const { return FHeight; }
  // Row y's pieces are Pieces()[RowStarts()[y] .. RowStarts()[y + 1] - 1],
  // in column order, the first one from column 0.
  const TRowPiece* Pieces() const { return FPieces.data(); }
  const std::uint32_t* RowStarts() const { return FRowStarts.data(); }

  // Whether a file that a peek at its first bytes finds can be one of this
  // shape: its header, palette and first stored block head are, and it is
  // large enough to hold the rows stored. False on any doubt; a true is
  // only a reason to read the whole file and Take it.
  static bool MayBeStored(const std::uint8_t* head, std::size_t count, std::uint64_t fileSize);

 private:
  std::int32_t FWidth = 0;
  std::int32_t FHeight = 0;
  std::vector<TRowPiece> FPieces;
  std::vector<std::uint32_t> FRowStarts;
};

}  // namespace zoimage
