// One zlib stream inflated on several threads. The compressed stream is cut
// into ranges; in each range after the first, the first place where a
// dynamic block could start is found by trial, and the chunk from one such
// start to the next is decoded on a thread of its own. What a chunk copies
// from the 32 KiB before it, not yet known, it keeps as markers: 16-bit
// symbols that name a byte of that window. Each chunk is a task queued on
// the pool as soon as a slot for it is free; the windows are passed on in
// order as the decodes end, the markers resolved and each chunk's Adler-32
// summed in a task of its own, and the sums combined as the chunks are read.
//
// A chunk counts only when its decode, from a start that the chunk before
// reached exactly at a block's end, ends exactly at the next chunk's start at
// a block's end, without meeting the final block early; so every chunk is
// the stream's own decode, and nothing is guessed. On any doubt the stream is
// left to TInflater, which makes the same bytes and gives the verdict.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace zoimage {

// The compressed size from which a stream is worth cutting, and the threads:
// the chunks cost about 1.35 times one thread's work (their starts' search,
// their marked symbols), so two threads gain a little on an idle machine and
// nothing on a loaded one (measured on png2file), three threads clearly.
inline constexpr std::size_t ParallelInflateLeast = std::size_t{4} << 20;
inline constexpr std::int32_t ParallelInflateLeastThreads = 3;

enum class TParallelStatus : std::uint8_t {
  Going,      // more bytes follow
  Accepted,   // every byte given, the checksum matched
  Undecided,  // nothing more is given: InflateWhole or TInflater decides
};

// The stream inflated on up to threads threads (within the cap) and read as
// a sequence of bytes, so that what is held is a few slots of chunks, never
// the whole output: the chunk read out and those decoded and resolved after
// it while it is read, a slot for each thread where the memory allows.
// Every byte given is the stream's own, as TInflater makes it, whatever the
// verdict.
class TParallelInflateReader {
 public:
  // stream holds size bytes, which stay put while the reader lives.
  // rangeBytes: the compressed bytes of one range; 0 chooses them from the
  // size, the threads and expected, the bytes the stream should make (0:
  // not known), and leaves undecided the streams under
  // ParallelInflateLeast, those that start with a stored block, and threads
  // under ParallelInflateLeastThreads.
  TParallelInflateReader(const std::uint8_t* stream, std::size_t size, std::int32_t threads,
                         std::size_t rangeBytes = 0, std::uint64_t expected = 0);
  ~TParallelInflateReader();
  TParallelInflateReader(const TParallelInflateReader&) = delete;
  TParallelInflateReader& operator=(const TParallelInflateReader&) = delete;

  // Finds the first chunks, queues their decodes and waits for the first
  // one; false: undecided, and nothing is given.
  bool Start();
  // Up to count next bytes into dest: fewer only where the stream ends
  // (Accepted) or is undecided from there on.
  std::size_t Read(std::uint8_t* dest, std::size_t count);
  // The rest made and dropped: Accepted or Undecided.
  TParallelStatus Finish();
  TParallelStatus Status() const;
  // The first byte of the stream that a task or a later call may read: the
  // start of the chunk being read out (0 before the first).
  std::size_t InputNeededFrom() const;

 private:
  struct TState;
  std::unique_ptr<TState> F;
};

// The whole stream inflated into out (replacing what it held) on up to
// threads threads (within the cap). True: the stream is accepted, and out
// holds exactly the bytes InflateWhole makes of it. False: undecided, out
// holds nothing of use; InflateWhole decides. rangeBytes: the compressed
// bytes of one range; 0 chooses them from the size and the threads, and
// leaves streams under ParallelInflateLeast, or threads under
// ParallelInflateLeastThreads, undecided.
bool InflateParallel(const std::uint8_t* stream, std::size_t size, std::vector<std::uint8_t>& out,
                     std::int32_t threads, std::size_t rangeBytes = 0);

}  // namespace zoimage
