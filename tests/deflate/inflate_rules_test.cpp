// Every inflater against zlib's inflate on streams made by hand, one or more
// for every rule that decides whether zlib takes a stream: the verdict that
// zlib gives is written beside each case, checked against zlib itself, and
// ours must be the same, with the same bytes where both accept; the
// parallel inflater on small ranges may only accept what zlib accepts, with
// its bytes; the reader's source of bytes gives zlib's bytes and failure.
// So must they for every cut of every case, and with bytes after each case.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>

#include "deflate/ZoInflate.h"
#include "deflate/ZoInflateParallel.h"
#include "deflate/ZoInflateSource.h"
#include "deflate/ZoZStreams.h"
#include "deflate/inflate_streams.h"
#include "kit/Zlib.h"
#include "runtime/Streams.h"

using namespace zoimage;
using namespace inflatetest;

namespace {

enum class TVerdict { Accepts, Refuses };

// One stream and the verdict zlib is expected to give. The stream is a function, so it is built
// when a test asks for it and both tests make it afresh.
struct TRuleCase {
  const char* Name;
  TVerdict Zlib;
  std::function<Bytes()> Stream;
};

// A zlib header with the given method byte and flag bits, its check made good.
std::pair<std::uint8_t, std::uint8_t> Header(std::uint8_t method, std::uint8_t flags) {
  // The upper three bits carry the level and the preset dictionary flag; the lower five are the
  // check and are replaced.
  const auto base = static_cast<std::uint8_t>(flags & 0xE0);
  // The smallest number that makes the header divide by 31. For 0x78 and flags 0, 30720 % 31 is
  // 30, so the check is 1. For flags 0x20 the remainder is 0, and the outer % 31 turns 31 into 0.
  const unsigned check = (31 - (method * 256u + base) % 31) % 31;
  return {method, static_cast<std::uint8_t>(base | check)};
}

// A complete literal/length code of HLIT 259: 'a', 'b' and the end of block
// of two bits, the lengths 3 and 4 (symbols 257, 258) of three.
std::vector<std::uint8_t> SmallLiterals() {
  // Three codewords of two bits and two of three fill the code: 3/4 + 2/8 = 1. In canonical order
  // they are 'a' 00, 'b' 01, end 10, 257 110 and 258 111. Cases below break one rule by changing
  // one or two of these lengths.
  std::vector<std::uint8_t> lengths(259, 0);
  lengths['a'] = lengths['b'] = lengths[256] = 2;
  lengths[257] = lengths[258] = 3;
  return lengths;
}

// A dynamic final block with these codes, and what write puts after its header.
Bytes DynamicStream(const std::vector<std::uint8_t>& literals,
                    const std::vector<std::uint8_t>& distances,
                    const std::function<void(TStreamWriter&)>& write) {
  // The two counts in the block's head are the sizes of the vectors, so a case sets them by how
  // many lengths it passes, zeros included.
  TStreamWriter w;
  w.Dynamic(true, static_cast<unsigned>(literals.size()), static_cast<unsigned>(distances.size()),
            Plainly(Joined(literals, distances)));
  write(w);
  return ZlibAround(w.Deflated());
}

// A final block of type 1, the fixed codes. write must send the end of block itself, as it must
// for DynamicStream.
Bytes FixedStream(const std::function<void(TStreamWriter&)>& write) {
  TStreamWriter w;
  w.Head(true, 1);
  write(w);
  return ZlibAround(w.Deflated());
}

// Codes told by repeats and runs of zeros, one repeat running from the
// literal/lengths into the distances (HLIT 262, HDIST 8): 97 zeros, 'a' and
// 'b' of 3 bits, 157 zeros, then the end of block, the lengths 3 to 7 and
// the 8 distances, all of 3 bits.
std::vector<TLengthSymbol> RepeatedLengths() {
  // Each pair is a symbol and the value of its extra bits. 18 stands for 11 plus its extra, so 86
  // gives 97 zeros, and 127 with 8 gives 138 + 19 = 157. 16 stands for 3 plus its extra: 6 + 4 + 3
  // = 13 repeats, five for the lengths and eight for the distances, so the first 16 crosses the
  // border.
  return {{18, 86}, {3, 0}, {3, 0}, {18, 127}, {18, 8}, {3, 0}, {16, 3}, {16, 1}, {16, 0}};
}

// HLIT literal/length lengths, complete, the end of block among them.
std::vector<std::uint8_t> ManyLiterals(unsigned count) { return CompleteLengths(count); }

// Grouped by the part of the format a rule concerns. A refused stream is kept valid in its other
// parts where it can be, so that the verdict hangs on the rule in its name; keep to that when
// adding a case.
const TRuleCase RuleCases[] = {
    // The zlib header.
    {"an empty fixed block", TVerdict::Accepts,
     [] { return FixedStream([](auto& w) { w.End(); }); }},
    {"a header whose check fails", TVerdict::Refuses,
     [] {
       TStreamWriter w;
       w.Head(true, 1);
       w.End();
       // 0x7802 is 30722, which leaves 1 when divided by 31.
       return ZlibAround(w.Deflated(), {0x78, 0x02});
     }},
    {"method 7", TVerdict::Refuses,
     [] {
       TStreamWriter w;
       w.Head(true, 1);
       w.End();
       // The check is made good, so only the method nibble can be the reason to refuse.
       return ZlibAround(w.Deflated(), Header(0x77, 0));
     }},
    {"a window of 64 KiB", TVerdict::Refuses,
     [] {
       TStreamWriter w;
       w.Head(true, 1);
       w.End();
       // The upper nibble 8 stands for a window of 2^(8 + 8) bytes; 7, for 32 KiB, is the largest
       // allowed.
       return ZlibAround(w.Deflated(), Header(0x88, 0));
     }},
    {"a window of 256 bytes and a match from 300 back", TVerdict::Accepts,
     [] {
       TStreamWriter w;
       // 300 bytes make the distance valid by the output, though the header declares a window of
       // only 2^8 = 256. The verdict shows that the declared window does not limit distances.
       w.Stored(false, Bytes(300, 'x'));
       w.Head(true, 1);
       w.Match(10, 300);
       w.End();
       return ZlibAround(w.Deflated(), Header(0x08, 0));
     }},
    {"a preset dictionary asked for", TVerdict::Refuses,
     [] {
       TStreamWriter w;
       w.Head(true, 1);
       w.End();
       // 0x20 is the preset dictionary flag. No dictionary is handed over, so the stream cannot be
       // decoded, whether its checksum is there, as in the next case, or not.
       return ZlibAround(w.Deflated(), Header(0x78, 0x20));
     }},
    {"a preset dictionary named", TVerdict::Refuses,
     [] {
       TStreamWriter w;
       w.Head(true, 1);
       w.End();
       Bytes s = ZlibAround(w.Deflated(), Header(0x78, 0x20));
       s.insert(s.begin() + 2, {0, 0, 0, 1});  // the dictionary's Adler-32
       return s;
     }},

    // Block types and stored blocks.
    {"block type 3", TVerdict::Refuses,
     [] {
       TStreamWriter w;
       w.Head(true, 3);
       // Sixteen more bits after the header, so the type is met with input still left.
       w.Bits(0, 16);
       return ZlibAround(w.Deflated());
     }},
    {"a stored block", TVerdict::Accepts,
     [] {
       TStreamWriter w;
       w.Stored(true, {'a', 'b', 'c'});
       return ZlibAround(w.Deflated());
     }},
    {"a stored block of no bytes", TVerdict::Accepts,
     [] {
       TStreamWriter w;
       w.Stored(true, {});
       return ZlibAround(w.Deflated());
     }},
    {"a stored length its complement does not match", TVerdict::Refuses,
     [] {
       TStreamWriter w;
       w.Head(true, 0);
       w.ToByte();
       w.Bits(3, 16);
       // The complement of 3 is 0xFFFC; flipping bit 8 makes it 0xFEFC. The three bytes still
       // follow, so the length itself could be served.
       w.Bits((~3u & 0xFFFF) ^ 0x100, 16);
       for (char c : std::string("abc")) w.Byte(static_cast<std::uint8_t>(c));
       return ZlibAround(w.Deflated());
     }},
    {"ones in the bits a stored block skips", TVerdict::Accepts,
     [] {
       TStreamWriter w;
       w.Head(true, 0);
       // The three header bits and these five ones fill the first byte, so the length starts on a
       // byte border without ToByte. An inflater must skip these bits without looking at them.
       w.Bits(0x1F, 5);
       w.Bits(2, 16);
       w.Bits(~2u & 0xFFFF, 16);
       w.Byte('o');
       w.Byte('k');
       return ZlibAround(w.Deflated());
     }},

    // How many codes a dynamic block has.
    {"286 literal/length codes", TVerdict::Accepts,
     [] {
       // 286 is the highest count allowed. The one distance codeword is never used; a block has to
       // state at least one distance length.
       return DynamicStream(ManyLiterals(286), {1}, [](auto& w) {
         w.Literals("hi");
         w.End();
       });
     }},
    {"287 literal/length codes", TVerdict::Refuses,
     [] {
       // The lengths still form a complete code, so the count alone is what is refused.
       return DynamicStream(ManyLiterals(287), {1}, [](auto& w) {
         w.Literals("hi");
         w.End();
       });
     }},
    {"288 literal/length codes", TVerdict::Refuses,
     [] {
       // The most the five-bit field can state: 257 + 31.
       return DynamicStream(ManyLiterals(288), {1}, [](auto& w) {
         w.Literals("hi");
         w.End();
       });
     }},
    {"30 distance codes", TVerdict::Accepts,
     [] {
       // The largest distance count allowed, with a complete code, and matches that use it.
       return DynamicStream(ManyLiterals(286), CompleteLengths(30), [](auto& w) {
         w.Literals("abcd");
         w.Match(3, 4);
         w.Match(200, 1);
         w.End();
       });
     }},
    {"31 distance codes", TVerdict::Refuses,
     [] {
       // One codeword of 4 bits and 30 of 5 are complete, so again only the count is at fault. The
       // next case does the same with 32 codewords of 5 bits, the most its field can state.
       return DynamicStream(ManyLiterals(286), CompleteLengths(31), [](auto& w) {
         w.Literals("abcd");
         w.Match(3, 4);
         w.End();
       });
     }},
    {"32 distance codes", TVerdict::Refuses,
     [] {
       return DynamicStream(ManyLiterals(286), CompleteLengths(32), [](auto& w) {
         w.Literals("abcd");
         w.Match(3, 4);
         w.End();
       });
     }},

    // The precode.
    {"a precode over-subscribed by one codeword", TVerdict::Refuses,
     [] {
       // Symbol 15 one bit shorter; the lengths are sent without 0, 14, 15.
       std::vector<std::uint8_t> precode = UsualPrecode();
       // RepeatedLengths uses only the symbols 3, 16 and 18, so the refusal must come from adding
       // up the precode's lengths and not from a codeword that fails to decode.
       precode[15] = 4;
       TStreamWriter w;
       w.Dynamic(true, 262, 8, RepeatedLengths(), precode);
       w.Literals("ab");
       w.End();
       return ZlibAround(w.Deflated());
     }},
    {"a precode incomplete", TVerdict::Refuses,
     [] {
       std::vector<std::uint8_t> precode = UsualPrecode();
       // Takes a codeword away that the lengths sent, 0 to 3, never need. The precode has to be
       // refused for the gap alone.
       precode[15] = 0;
       TStreamWriter w;
       w.Dynamic(true, 259, 1, Plainly(Joined(SmallLiterals(), Bytes{1})), precode);
       w.End();
       return ZlibAround(w.Deflated());
     }},
    {"a precode of one codeword", TVerdict::Refuses,
     [] {
       // Only symbol 2 has a codeword, of one bit, and all 258 lengths are 2. A single one-bit
       // codeword is let through for the other two codes, as cases below show, but not for the
       // precode.
       std::vector<std::uint8_t> precode(19, 0);
       precode[2] = 1;
       TStreamWriter w;
       w.Dynamic(true, 257, 1, Plainly(Bytes(258, 2)), precode);
       w.End();
       return ZlibAround(w.Deflated());
     }},
    {"a precode without codewords", TVerdict::Refuses,
     [] {
       TStreamWriter w;
       w.Dynamic(true, 257, 1, {}, std::vector<std::uint8_t>(19, 0));
       // 300 zero bits stand where the 258 announced lengths would be, so the case does not come
       // down to input running out.
       for (int i = 0; i < 10; ++i) w.Bits(0, 30);
       return ZlibAround(w.Deflated());
     }},
    {"a precode sent in part, the rest no codewords", TVerdict::Accepts,
     [] {
       // Symbols 0 and 2 of one bit each: sent as the 4th and 16th lengths.
       std::vector<std::uint8_t> precode(19, 0);
       precode[0] = precode[2] = 1;
       std::vector<std::uint8_t> literals(257, 0);
       literals['a'] = literals['b'] = literals['c'] = literals[256] = 2;
       TStreamWriter w;
       // The last argument sends 16 of the 19 precode lengths, just far enough to include symbol
       // 2. The literal/length code has four codewords of two bits and so is complete; the single
       // distance length is 0.
       w.Dynamic(true, 257, 1, Plainly(Joined(literals, Bytes{0})), precode, 16);
       w.Literal('a');
       w.End();
       return ZlibAround(w.Deflated());
     }},

    // The literal/length code.
    {"a literal/length code over-subscribed by one codeword", TVerdict::Refuses,
     [] {
       // 'c' takes 110 and pushes 258 out of the code; neither 'a' nor 258
       // is sent.
       std::vector<std::uint8_t> literals = SmallLiterals();
       // Brings the sum to 3/4 + 3/8 = 9/8.
       literals['c'] = 3;
       return DynamicStream(literals, {1}, [](auto& w) {
         w.Literals("bc");
         w.Match(3, 1);
         w.End();
       });
     }},
    {"a literal/length code incomplete", TVerdict::Refuses,
     [] {
       std::vector<std::uint8_t> literals = SmallLiterals();
       // Leaves 111 without a symbol, a sum of 7/8. The block sends only its end, so the gap is
       // never met and must be refused from the lengths.
       literals[258] = 0;
       return DynamicStream(literals, {1}, [](auto& w) { w.End(); });
     }},
    {"a literal/length code of the end of block alone, one bit", TVerdict::Accepts,
     [] {
       std::vector<std::uint8_t> literals(257, 0);
       // The exception to the rule in the case before: an incomplete code is taken when its only
       // codeword has one bit.
       literals[256] = 1;
       return DynamicStream(literals, {0}, [](auto& w) { w.End(); });
     }},
    {"no codeword for the end of a block", TVerdict::Refuses,
     [] {
       std::vector<std::uint8_t> literals = SmallLiterals();
       // The two bits of the end of block go to 'c', which keeps the code complete. Only the
       // missing end can be the reason to refuse.
       literals[256] = 0;
       literals['c'] = 2;
       return DynamicStream(literals, {1}, [](auto& w) { w.Literal('a'); });
     }},
    {"codewords of 15 bits, beyond the root tables", TVerdict::Accepts,
     [] {
       // 'a' to 'n' of 1 to 14 bits, then two of 15: complete; the distances
       // 0 to 13 and 28, 29 likewise.
       std::vector<std::uint8_t> literals(259, 0);
       std::vector<std::uint8_t> distances(30, 0);
       // 1/2 + 1/4 and so on to 1/2^14 leaves 2/2^15, which the two codewords of 15 bits fill.
       for (unsigned i = 0; i < 14; ++i) {
         literals['a' + i] = static_cast<std::uint8_t>(i + 1);
         distances[i] = static_cast<std::uint8_t>(i + 1);
       }
       literals[256] = literals[258] = 15;
       distances[28] = distances[29] = 15;
       return DynamicStream(literals, distances, [](auto& w) {
         w.Literals("nmlkjihgfedcba");
         // 14 literals and 4100 matches of 4 make 16414 bytes, enough for the distance below.
         // Fewer matches could turn the case into one that is refused.
         for (int i = 0; i < 4100; ++i) w.Match(4, 1 + (i % 14));
         // The two longest codewords one after the other: length symbol 258 for 4 bytes, then
         // distance symbol 28 with base 16385 and 5 in its 13 extra bits, so 16390 back.
         w.Symbol(258);
         w.Distance(28);
         w.Bits(5, 13);
         w.End();
       });
     }},

    // The distance code.
    {"one distance codeword of one bit, used", TVerdict::Accepts,
     [] {
       // Distance symbol 0, a distance of 1, gets the codeword 0; the bit 1 belongs to nothing.
       // That is allowed as long as the bit is not met, which the next case does.
       return DynamicStream(SmallLiterals(), {1}, [](auto& w) {
         w.Literal('a');
         w.Match(3, 1);
         w.Match(4, 1);
         w.End();
       });
     }},
    {"one distance codeword of one bit, the other bit met", TVerdict::Refuses,
     [] {
       return DynamicStream(SmallLiterals(), {1}, [](auto& w) {
         w.Literal('a');
         w.Symbol(257);
         // Writes the bit 1 where a distance is due, the pattern without a symbol. The refusal
         // comes while decoding, not from the lengths.
         w.Codeword(1, 1);
         w.End();
       });
     }},
    {"no distance codewords, no match", TVerdict::Accepts,
     [] {
       // One distance length is stated and it is 0. A block of literals alone may do so.
       return DynamicStream(SmallLiterals(), {0}, [](auto& w) {
         w.Literals("abba");
         w.End();
       });
     }},
    {"no distance codewords, a match", TVerdict::Refuses,
     [] {
       return DynamicStream(SmallLiterals(), {0}, [](auto& w) {
         w.Literals("ab");
         w.Symbol(257);
         // Symbol 257 asks for a distance; these zeros stand in its place, and no pattern can
         // decode.
         w.Bits(0, 8);
         w.End();
       });
     }},
    {"a distance code incomplete", TVerdict::Refuses,
     [] {
       // 1/2 + 1/4 leaves a quarter free. With a codeword longer than one bit the exception for a
       // lone codeword does not hold, though the match itself uses a valid one.
       return DynamicStream(SmallLiterals(), {1, 2}, [](auto& w) {
         w.Literals("ab");
         w.Match(3, 1);
         w.End();
       });
     }},
    {"a distance code over-subscribed by one codeword", TVerdict::Refuses,
     [] {
       // Three codewords of one bit, where there are only two.
       return DynamicStream(SmallLiterals(), {1, 1, 1}, [](auto& w) {
         w.Literals("ab");
         w.Match(3, 2);
         w.End();
       });
     }},
    {"two distance codewords of one bit", TVerdict::Accepts,
     [] {
       // The smallest complete distance code, which closes the group: both bits have a symbol and
       // both are used.
       return DynamicStream(SmallLiterals(), {1, 1}, [](auto& w) {
         w.Literals("ab");
         w.Match(3, 2);
         w.Match(4, 1);
         w.End();
       });
     }},

    // Repeats in the code lengths.
    {"a repeat with nothing before it", TVerdict::Refuses,
     [] {
       std::vector<TLengthSymbol> symbols{{16, 0}};
       const auto rest = Plainly(Joined(SmallLiterals(), Bytes{1}));
       // The repeat stands for three lengths, so the first three, all zeros, are dropped and the
       // total stays at 260. Only the missing length before the repeat is wrong.
       symbols.insert(symbols.end(), rest.begin() + 3, rest.end());
       TStreamWriter w;
       w.Dynamic(true, 259, 1, symbols);
       w.End();
       return ZlibAround(w.Deflated());
     }},
    {"repeats and runs of zeros, one running from the literal/lengths into the distances",
     TVerdict::Accepts,
     [] {
       TStreamWriter w;
       w.Dynamic(true, 262, 8, RepeatedLengths());
       w.Literals("ab");
       // Uses the lengths that the repeats wrote on both sides of the border: 3, 7 and 5 are
       // symbols 257, 261 and 259, and the distances 1, 2 and 9 are symbols 0, 1 and 6. A mistake
       // at the border would spoil these copies.
       w.Match(3, 1);
       w.Match(7, 2);
       w.Match(5, 9);
       w.End();
       return ZlibAround(w.Deflated());
     }},
    {"a repeat past the last length", TVerdict::Refuses,
     [] {
       std::vector<TLengthSymbol> symbols = Plainly(SmallLiterals());
       symbols.push_back({1, 0});
       // 260 of 261 lengths are told by now, and a repeat writes at least three: 263, two too
       // many.
       symbols.push_back({16, 0});
       TStreamWriter w;
       w.Dynamic(true, 259, 2, symbols);
       w.End();
       return ZlibAround(w.Deflated());
     }},
    {"zeros (3 to 10) past the last length", TVerdict::Refuses,
     [] {
       std::vector<TLengthSymbol> symbols = Plainly(SmallLiterals());
       symbols.push_back({1, 0});
       // 260 of 262 lengths are told, and the shortest run of zeros is three, so it ends one past
       // the last.
       symbols.push_back({17, 0});
       TStreamWriter w;
       w.Dynamic(true, 259, 3, symbols);
       w.End();
       return ZlibAround(w.Deflated());
     }},
    {"zeros (11 to 138) past the last length", TVerdict::Refuses,
     [] {
       std::vector<TLengthSymbol> symbols = Plainly(SmallLiterals());
       symbols.push_back({1, 0});
       // 260 of 270 lengths are told, and the shortest run of this kind is 11, so it too ends one
       // past the last.
       symbols.push_back({18, 0});
       TStreamWriter w;
       w.Dynamic(true, 259, 11, symbols);
       w.End();
       return ZlibAround(w.Deflated());
     }},

    // The fixed codes.
    {"the fixed literal/length 286", TVerdict::Refuses,
     [] {
       return FixedStream([](auto& w) {
         w.Literal('a');
         // 286 has a codeword in the fixed code and decodes, but stands for no length. The refusal
         // must come from the symbol's value; 287 in the next case is the same.
         w.Symbol(286);
         w.Distance(0);
         w.End();
       });
     }},
    {"the fixed literal/length 287", TVerdict::Refuses,
     [] {
       return FixedStream([](auto& w) {
         w.Literal('a');
         w.Symbol(287);
         w.Distance(0);
         w.End();
       });
     }},
    {"the fixed distance 30", TVerdict::Refuses,
     [] {
       return FixedStream([](auto& w) {
         w.Literal('a');
         w.Symbol(257);
         // The fixed distance codewords have five bits, so 30 and 31 can be written, yet neither
         // stands for a distance.
         w.Distance(30);
         w.End();
       });
     }},
    {"the fixed distance 31", TVerdict::Refuses,
     [] {
       return FixedStream([](auto& w) {
         w.Literal('a');
         w.Symbol(257);
         w.Distance(31);
         w.End();
       });
     }},
    {"length 258 as symbol 284 with 31 extra, and as 285", TVerdict::Accepts,
     [] {
       return FixedStream([](auto& w) {
         w.Literal('a');
         w.Symbol(284);
         // Symbol 284 has base 227, and 227 + 31 = 258, the length that 285 gives without extra
         // bits. Both spellings must be taken.
         w.Bits(31, 5);
         w.Distance(0);
         w.Match(258, 1);
         w.End();
       });
     }},

    // How far back a match reaches.
    {"a match before any byte", TVerdict::Refuses,
     [] {
       return FixedStream([](auto& w) {
         w.Match(3, 1);
         w.End();
       });
     }},
    {"a match from as far back as there are bytes", TVerdict::Accepts,
     [] {
       return FixedStream([](auto& w) {
         w.Literals("abc");
         // Distance 3 is the most that three bytes allow, and length 5 runs into the bytes the
         // match itself makes: "abcab".
         w.Match(5, 3);
         w.End();
       });
     }},
    {"a match from one byte further back", TVerdict::Refuses,
     [] {
       return FixedStream([](auto& w) {
         w.Literals("abc");
         w.Match(3, 4);
         w.End();
       });
     }},
    {"a match from 32768 back, over a stored block", TVerdict::Accepts,
     [] {
       Bytes data(32768);
       for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7);
       TStreamWriter w;
       w.Stored(false, data);
       w.Head(true, 1);
       // The largest distance and length the format has, right after a block that put exactly
       // 32768 bytes out. The history must carry over from a stored block to a fixed one.
       w.Match(258, 32768);
       w.Match(3, 1);
       w.End();
       return ZlibAround(w.Deflated());
     }},
    {"a match from 32768 back over 32767 bytes", TVerdict::Refuses,
     [] {
       TStreamWriter w;
       // One byte fewer than the distance, the counterpart to the case before.
       w.Stored(false, Bytes(32767, 'q'));
       w.Head(true, 1);
       w.Match(258, 32768);
       w.End();
       return ZlibAround(w.Deflated());
     }},
    {"a match beyond the bytes, far into a block", TVerdict::Refuses,
     [] {
       return FixedStream([](auto& w) {
         for (int i = 0; i < 300; ++i) w.Literal(static_cast<std::uint8_t>(i));
         // 300 literals and this match of 20 make 320 bytes, so the next distance of 321 is one
         // too far, met well after the block's start.
         w.Match(20, 290);
         w.Match(20, 321);
         w.End();
       });
     }},

    // The end of the stream.
    {"a stored, a fixed and a dynamic block", TVerdict::Accepts,
     [] {
       TStreamWriter w;
       w.Stored(false, {'s', 't'});
       w.Head(false, 1);
       w.Literals("fixed");
       w.Match(10, 5);
       w.End();
       // Follows the end of a fixed block, which need not fall on a byte border, so the bits left
       // over must pass from one block type to the next.
       w.Dynamic(true, 259, 2, Plainly(Joined(SmallLiterals(), Bytes{1, 1})));
       w.Literals("ab");
       w.Match(4, 2);
       w.End();
       return ZlibAround(w.Deflated());
     }},
    {"a checksum off by one", TVerdict::Refuses,
     [] {
       Bytes s = FixedStream([](auto& w) {
         w.Literals("sum");
         w.End();
       });
       // The last byte of the stream is the lowest of the Adler-32, so the data decodes in full
       // and only the final check fails.
       s.back() ^= 1;
       return s;
     }},
    {"bytes after the stream", TVerdict::Accepts,
     [] {
       Bytes s = FixedStream([](auto& w) {
         w.Literals("end");
         w.End();
       });
       s.insert(s.end(), {'m', 'o', 'r', 'e'});
       return s;
     }},
    {"no final block", TVerdict::Refuses,
     [] {
       TStreamWriter w;
       // The block is not marked as the last, so after its end another one is expected and the
       // stream is never finished.
       w.Head(false, 1);
       w.Literals("open");
       w.End();
       return ZlibAround(w.Deflated());
     }},
};

// Ours on stream, on every path, with room for everything and (for a short
// stream) for one byte at a time: the same verdict and bytes as zlib's, and,
// where it refuses, only bytes that zlib made too.
void ExpectZlibsVerdict(const Bytes& stream) {
  const testkit::TInflateVerdict zlib = testkit::InflateVerdict(stream.data(), stream.size());
  const std::size_t steps[] = {0, 1};
  // One byte per call is slow, so streams from which zlib makes 4096 bytes or more get only the
  // run with full room.
  const std::size_t stepCount = zlib.Bytes.size() < 4096 ? 2 : 1;
  for (TInflatePath path : {TInflatePath::Portable, TInflatePath::SSE2, TInflatePath::AVX2}) {
    // A path that UsePath turns down is skipped; an inflater over no input is enough to ask.
    if (!TInflater(nullptr, 0).UsePath(path)) continue;
    for (std::size_t step : std::vector<std::size_t>(steps, steps + stepCount)) {
      SCOPED_TRACE("path " + std::to_string(static_cast<int>(path)) + ", step " +
                   std::to_string(step));
      Bytes ours;
      const bool accepted = InflateWhole(stream.data(), stream.size(), ours, path, step);
      // A failed ASSERT leaves only this function, so the tests calling it go on with their next
      // stream.
      ASSERT_EQ(accepted, zlib.Ended);
      if (accepted) {
        EXPECT_EQ(ours, zlib.Bytes);
      } else {
        // Ours may stop earlier than zlib, but what it made must be the start of what zlib made.
        // The sizes come first because std::equal reads as many of zlib's bytes as ours has.
        ASSERT_LE(ours.size(), zlib.Bytes.size());
        EXPECT_TRUE(std::equal(ours.begin(), ours.end(), zlib.Bytes.begin()));
      }
    }
  }
}

// The parallel inflater on ranges of a third of the stream, and the
// reader's source of bytes over it: accepted only where zlib accepts, with
// zlib's bytes; the source gives exactly zlib's bytes, then its failure.
void ExpectZlibsVerdictOnThreads(const Bytes& stream) {
  const testkit::TInflateVerdict zlib = testkit::InflateVerdict(stream.data(), stream.size());
  const std::size_t range = std::max<std::size_t>(16, stream.size() / 3);
  Bytes parallel;
  if (InflateParallel(stream.data(), stream.size(), parallel, 3, range)) {
    ASSERT_TRUE(zlib.Ended);
    EXPECT_EQ(parallel, zlib.Bytes);
  }
  TMemoryStream memory;
  if (!stream.empty()) memory.WriteExactly(stream.data(), static_cast<std::int32_t>(stream.size()));
  TInflateSourceSettings settings;
  settings.Threads = 3;
  settings.ParallelFrom = 0;
  settings.ParallelRange = range;
  TInflateSource source(&memory, settings);
  Bytes given(zlib.Bytes.size() + 64);
  std::size_t got = 0;
  bool failed = false;
  try {
    while (std::size_t n =
               source.Read(given.data() + got, std::min<std::size_t>(given.size() - got, 1000))) {
      got += n;
    }
    source.Finish();
  } catch (const Edecompressionerror&) {
    failed = true;
  }
  EXPECT_EQ(failed, !zlib.Ended);
  given.resize(got);
  EXPECT_EQ(given, zlib.Bytes);
}

TEST(InflateRules, EveryCaseGetsZlibsVerdict) {
  for (const TRuleCase& c : RuleCases) {
    SCOPED_TRACE(c.Name);
    const Bytes stream = c.Stream();
    const testkit::TInflateVerdict zlib = testkit::InflateVerdict(stream.data(), stream.size());
    // The case is what it says it is.
    ASSERT_EQ(zlib.Ended, c.Zlib == TVerdict::Accepts);
    ExpectZlibsVerdict(stream);
    ExpectZlibsVerdictOnThreads(stream);
    // Bytes after a stream change nothing, and let the fast loop meet the rule.
    Bytes longer = stream;
    longer.insert(longer.end(), 64, 0x5A);
    ExpectZlibsVerdict(longer);
    ExpectZlibsVerdictOnThreads(longer);
  }
}

TEST(InflateRules, EveryCutOfEveryCaseGetsZlibsVerdict) {
  for (const TRuleCase& c : RuleCases) {
    SCOPED_TRACE(c.Name);
    const Bytes stream = c.Stream();
    // A long stored block is cut within its first bytes and its last.
    for (std::size_t cut = 0; cut < stream.size(); ++cut) {
      if (cut > 300 && cut + 300 < stream.size()) continue;
      SCOPED_TRACE("cut at " + std::to_string(cut));
      const Bytes cutStream(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(cut));
      ExpectZlibsVerdict(cutStream);
      ExpectZlibsVerdictOnThreads(cutStream);
    }
  }
}

}  // namespace
