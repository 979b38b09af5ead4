// The vocabulary of deflate streams in one place: the format's alphabets,
// extra bits and limits, and the numbers zlib 1.2.13 fixes for the streams it
// writes at level 9 with 15 window bits and memLevel 8.
#pragma once

#include <cstdint>

namespace zoimage {

// ---- The format

// The history a match may reach into.
inline constexpr std::uint32_t DeflateWindowSize = 32768;
inline constexpr std::uint32_t DeflateMinMatch = 3;
inline constexpr std::uint32_t DeflateMaxMatch = 258;
// The most bytes that one byte of a stream inflates to: four matches of 258
// bytes, each a one-bit length code and a one-bit distance code.
inline constexpr std::uint32_t DeflateMaxExpansion = 4 * DeflateMaxMatch;  // 1032

// A block's type, as its 2-bit field after the last-block bit holds it.
enum class TDeflateBlockKind : std::uint8_t { Stored = 0, Static = 1, Dynamic = 2 };

// The literal/length alphabet: the literals, the end of block, then the
// length codes, one per range of match lengths. A dynamic block's tree
// covers 286 symbols; the static code gives lengths to two more.
inline constexpr int DeflateLiterals = 256;
inline constexpr int DeflateEndOfBlock = 256;
inline constexpr int DeflateFirstLengthSymbol = 257;
inline constexpr int DeflateLengthCodes = 29;
inline constexpr int DeflateLiteralCodes = DeflateFirstLengthSymbol + DeflateLengthCodes;  // 286
inline constexpr int DeflateStaticLiteralCodes = 288;
inline constexpr int DeflateDistanceCodes = 30;

// The longest code of the literal/length and distance trees.
inline constexpr int DeflateMaxCodeBits = 15;

// Length code c covers the match lengths from DeflateLengthBase[c] on, with
// DeflateLengthExtraBits[c] bits after its code; 258 has a code of its own.
inline constexpr std::uint8_t DeflateLengthExtraBits[DeflateLengthCodes] = {
    0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
inline constexpr std::uint16_t DeflateLengthBase[DeflateLengthCodes] = {
    3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
    31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
// Distance code c covers the distances from DeflateDistanceBase[c] on.
inline constexpr std::uint8_t DeflateDistanceExtraBits[DeflateDistanceCodes] = {
    0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
    6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
inline constexpr std::uint16_t DeflateDistanceBase[DeflateDistanceCodes] = {
    1,   2,   3,   4,   5,   7,    9,    13,   17,   25,   33,   49,   65,    97,    129,
    193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};

// The precode: the code in which a dynamic block sends the code lengths of
// its two trees. Symbols 0 .. 15 are a length; the other three repeat one.
inline constexpr int DeflatePrecodeCodes = 19;
inline constexpr int DeflateMaxPrecodeBits = 7;
inline constexpr int DeflatePrecodeRepeat3To6 = 16;  // the previous length 3 .. 6 times
inline constexpr int DeflatePrecodeZeros3To10 = 17;
inline constexpr int DeflatePrecodeZeros11To138 = 18;
inline constexpr std::uint8_t DeflatePrecodeExtraBits[DeflatePrecodeCodes] = {
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 3, 7};
// The order in which a dynamic block's header sends the precode's lengths,
// three bits each.
inline constexpr std::uint8_t DeflatePrecodeOrder[DeflatePrecodeCodes] = {
    16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

// A stored block: its 3 header bits, zero bits up to a byte, the length and
// its complement (two bytes each), then at most 65,535 bytes as they are.
inline constexpr std::uint32_t DeflateStoredLengthBytes = 4;
inline constexpr std::uint32_t DeflateMaxStoredLength = 65535;
// The most a stored block adds to its bytes: the header bits and their
// padding, and the two length fields.
inline constexpr std::uint32_t DeflateStoredExpansion = 1 + DeflateStoredLengthBytes;

// ---- zlib 1.2.13 at level 9, 15 window bits, memLevel 8

// The input zlib keeps ahead of its parse: a longest match and the bytes
// of the next hash (its MIN_LOOKAHEAD).
inline constexpr std::uint32_t ZlibMinLookahead = DeflateMaxMatch + DeflateMinMatch + 1;  // 262
// The farthest back a match may start: a lookahead short of the window (its
// MAX_DIST).
inline constexpr std::uint32_t ZlibMaxDistance = DeflateWindowSize - ZlibMinLookahead;  // 32506
// The symbols a block holds before zlib closes it: its symbol buffer at
// memLevel 8, less one.
inline constexpr std::uint32_t ZlibBlockSymbols = 16383;

// Room for the longest zlib stream of length bytes: every block stored,
// DeflateStoredExpansion bytes for each 16,384 bytes or less (length >> 12
// and length >> 14), zlib's own allowance (length >> 25), and the frame
// with room to spare.
constexpr std::uint64_t ZlibStreamBound(std::uint64_t length) {
  return length + (length >> 12) + (length >> 14) + (length >> 25) + 64;
}

}  // namespace zoimage
