// The fuzz entry points, shared by the libFuzzer programs and by the replay
// test that runs the kept regression inputs in the normal suite.
//
// A failure derived from Exception is an expected outcome of a stranger's
// bytes and is swallowed. Anything else escapes: a round trip that does not
// hold throws TFuzzFinding; crashes and sanitizer reports end the process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace zofuzz {

class TFuzzFinding : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

// Headers asking for more pixels than this, but few enough for the image to
// take them, are skipped: legitimately huge images only cost the fuzzer memory.
inline constexpr std::uint64_t MaxFuzzPixels = std::uint64_t{1} << 22;

// Runs the start-up steps of the image library and both PNG modules, once.
void StartModules();

// Loads data through LoadFromStream with a TZoReaderPNG, as png2file does,
// into a palette image and into a colour image, and writes each one's raw
// bytes; then once more through a stream that cannot seek, which must give
// what memory gave. Where libpng takes the file too, the pixels must be the
// ones libpng finds. Returns -1 when the header was skipped, else 0.
int ReadPng(const std::uint8_t* data, std::size_t size);

// Builds a small image from data (size, mode, palette, pixels, the four
// writer settings), writes it with TZoWriterPNG, reads it back with
// TZoReaderPNG and checks the round trip where it must hold.
int WriteRoundTrip(const std::uint8_t* data, std::size_t size);

// Rewrites the CRC of every whole chunk after the 8-byte signature.
void FixChunkCRCs(std::uint8_t* data, std::size_t size);

// A byte mutator with LLVMFuzzerMutate's contract.
using TMutate = std::size_t (*)(std::uint8_t* data, std::size_t size, std::size_t maxSize);

// The PNG-aware mutation: mostly the plain mutation with the chunk CRCs
// fixed up, sometimes the inflated image data mutated and deflated again,
// sometimes the plain mutation alone so that damaged CRCs stay reachable.
std::size_t MutatePng(std::uint8_t* data, std::size_t size, std::size_t maxSize, unsigned int seed,
                      TMutate mutate);

// Inflates data, an options byte (path, room per call, trailer made good,
// range on threads) and a zlib stream, with our inflater and with zlib's
// inflate: the same verdict; where both accept, the same bytes and the same
// end of the stream; where ours refuses, only bytes that zlib made too. The
// parallel path, on small ranges, whole or read a step at a time, may leave
// a stream undecided; where it accepts, zlib accepted, and every byte it
// gives is zlib's. Returns -1 for an input too large to be worth the time,
// else 0.
int InflateAgainstZlib(const std::uint8_t* data, std::size_t size);

// The zlib-aware mutation: mostly the plain mutation, else what the
// stream gives mutated and compressed again with other settings of zlib's
// deflate (level, strategy, window, memory level, flushes, a dictionary).
std::size_t MutateZlibStream(std::uint8_t* data, std::size_t size, std::size_t maxSize,
                             unsigned int seed, TMutate mutate);

// PNGs our writer makes, as seeds: name and bytes.
std::vector<std::pair<std::string, std::vector<std::uint8_t>>> WriterSeeds();

}  // namespace zofuzz
