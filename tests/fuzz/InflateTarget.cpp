// The inflater's fuzz target: our inflater against zlib's inflate on
// streams of every shape, and the mutation that makes them.
#include <zlib.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "deflate/ZoInflate.h"
#include "deflate/ZoInflateParallel.h"
#include "deflate/ZoInflateSource.h"
#include "deflate/ZoZStreams.h"
#include "fuzz/FuzzTargets.h"
#include "kit/Zlib.h"
#include "runtime/Streams.h"

namespace zofuzz {

namespace {

using Bytes = std::vector<std::uint8_t>;

// Larger inputs, and streams that give more, only cost time: what they
// reach, the round-trip tests reach.
constexpr std::size_t MostStreamBytes = std::size_t{1} << 16;
constexpr std::size_t MostBytes = std::size_t{1} << 20;
// Rooms this small are given to streams of a few bytes only.
constexpr std::size_t SmallRoomBytes = std::size_t{1} << 14;

// The options byte: bits 0-1 the path (3: the best), bits 2-4 the room of
// each call, bit 5 the trailer made the checksum of what the stream gives,
// bits 6-7 the compressed bytes of one range on threads.
constexpr std::size_t Steps[8] = {0, 1, 3, 64, 257, 300, 4096, 65536};
constexpr std::uint8_t TrailerMadeGood = 0x20;
constexpr std::size_t Ranges[4] = {64, 300, 1024, 4096};
// Streams cut into ranges far smaller than the parallel path would choose,
// so that chunks, windows passed on and markers meet every kind of block;
// shorter streams give too few ranges to be worth the threads. Every chunk
// passes a whole window on, so more ranges than this only cost time.
constexpr std::size_t LeastParallelBytes = 256;
constexpr std::size_t MostRanges = 8;

// Writes the Adler-32 of what zlib's raw inflate makes of the deflate
// blocks after the two header bytes where the trailer belongs, when the
// blocks end.
void MakeTrailerGood(Bytes& stream) {
  if (stream.size() < 2) return;
  z_stream z{};
  if (inflateInit2(&z, -MAX_WBITS) != Z_OK) return;
  z.next_in = stream.data() + 2;
  z.avail_in = static_cast<uInt>(stream.size() - 2);
  std::uint8_t buffer[16384];
  uLong sum = adler32(0, nullptr, 0);
  int ret = Z_OK;
  while (ret == Z_OK) {
    z.next_out = buffer;
    z.avail_out = sizeof buffer;
    ret = inflate(&z, Z_NO_FLUSH);
    sum = adler32(sum, buffer, static_cast<uInt>(sizeof buffer - z.avail_out));
  }
  const std::size_t end = stream.size() - z.avail_in;
  inflateEnd(&z);
  if (ret != Z_STREAM_END) return;
  if (stream.size() < end + 4) stream.resize(end + 4);
  for (int i = 0; i < 4; ++i) stream[end + i] = static_cast<std::uint8_t>(sum >> (24 - 8 * i));
}

// how: the setting of the call that differs.
[[noreturn]] void Differs(const std::string& what, const Bytes& stream, const std::string& how) {
  throw TFuzzFinding("inflaters differ: " + what + " (" + std::to_string(stream.size()) +
                     " stream bytes, " + how + ")");
}

// Compresses plain with zlib as the random numbers choose: level, strategy,
// window, memory level, flushes of every kind between pieces, sometimes a
// preset dictionary, sometimes a change of level on the way.
Bytes Compress(const Bytes& plain, std::mt19937& random) {
  z_stream z{};
  const int level = static_cast<int>(random() % 10);
  const int windowBits = 9 + static_cast<int>(random() % 7);
  const int memLevel = 1 + static_cast<int>(random() % 9);
  const int strategy = static_cast<int>(random() % 5);
  if (deflateInit2(&z, level, Z_DEFLATED, windowBits, memLevel, strategy) != Z_OK) return {};
  if (random() % 16 == 0) {
    static const std::uint8_t dictionary[] = "inflate deflate window";
    deflateSetDictionary(&z, dictionary, sizeof dictionary - 1);
  }
  Bytes out(deflateBound(&z, static_cast<uLong>(plain.size())) * 2 + 1024);
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  std::size_t at = 0;
  const int flushes[] = {Z_NO_FLUSH, Z_SYNC_FLUSH, Z_FULL_FLUSH, Z_PARTIAL_FLUSH, Z_BLOCK};
  while (at < plain.size()) {
    const std::size_t piece = std::min(plain.size() - at, 1 + std::size_t{random()} % 3000);
    z.next_in = const_cast<Bytef*>(plain.data() + at);
    z.avail_in = static_cast<uInt>(piece);
    at += piece;
    if (random() % 8 == 0) deflateParams(&z, static_cast<int>(random() % 10), strategy);
    deflate(&z, flushes[random() % 5]);
  }
  z.avail_in = 0;
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// The stream on threads, against zlib's verdict: undecided is always
// allowed; a decision is zlib's, and so is every byte given before it. Step
// 0 inflates it whole; else the reader gives it a step at a time, and from
// step 4096 on only the first step, the rest made and dropped.
void OnThreads(const Bytes& stream, std::int32_t threads, std::size_t rangeBytes, std::size_t step,
               const testkit::TInflateVerdict& zlib) {
  const std::string how = "range " + std::to_string(rangeBytes) + ", " + std::to_string(threads) +
                          " threads, step " + std::to_string(step);
  Bytes given;
  zoimage::TParallelStatus status = zoimage::TParallelStatus::Undecided;
  if (step == 0) {
    if (zoimage::InflateParallel(stream.data(), stream.size(), given, threads, rangeBytes)) {
      status = zoimage::TParallelStatus::Accepted;
    } else {
      given.clear();
    }
  } else {
    zoimage::TParallelInflateReader reader(stream.data(), stream.size(), threads, rangeBytes);
    if (!reader.Start()) return;
    for (;;) {
      const std::size_t have = given.size();
      given.resize(have + step);
      const std::size_t got = reader.Read(given.data() + have, step);
      given.resize(have + got);
      status = reader.Status();
      if (got < step && status == zoimage::TParallelStatus::Going) {
        Differs("threads give less while going on", stream, how);
      }
      if (got < step) break;
      if (step >= 4096) {
        status = reader.Finish();
        if (status == zoimage::TParallelStatus::Going)
          Differs("threads finish going on", stream, how);
        break;
      }
    }
  }
  if (given.size() > zlib.Bytes.size() ||
      !std::equal(given.begin(), given.end(), zlib.Bytes.begin())) {
    Differs("bytes on threads zlib did not make", stream, how);
  }
  if (status == zoimage::TParallelStatus::Accepted) {
    if (!zlib.Ended) Differs("threads accept what zlib refuses", stream, how);
    if (step < 4096 && given.size() != zlib.Bytes.size()) {
      Differs("threads accept with bytes missing", stream, how);
    }
  }
}

// The reader's source of bytes on threads: exactly zlib's bytes, read a
// step at a time, then zlib's failure or its end.
void FromSource(const Bytes& stream, std::int32_t threads, std::size_t rangeBytes, std::size_t step,
                const testkit::TInflateVerdict& zlib) {
  const std::string how = "source, range " + std::to_string(rangeBytes) + ", " +
                          std::to_string(threads) + " threads, step " + std::to_string(step);
  zoimage::TMemoryStream memory;
  memory.WriteExactly(stream.data(), static_cast<std::int32_t>(stream.size()));
  zoimage::TInflateSourceSettings settings;
  settings.Threads = threads;
  settings.ParallelFrom = 0;
  settings.ParallelRange = rangeBytes;
  zoimage::TInflateSource source(&memory, settings);
  const std::size_t each = step == 0 ? MostBytes : step;
  Bytes given;
  std::size_t have = 0;
  bool failed = false;
  try {
    for (;;) {
      given.resize(have + each);
      const std::size_t got = source.Read(given.data() + have, each);
      have += got;
      if (got == 0) break;
    }
    source.Finish();
  } catch (const zoimage::Edecompressionerror&) {
    failed = true;
  }
  given.resize(have);
  if (failed == zlib.Ended) {
    Differs(failed ? "the source fails where zlib ends" : "the source ends where zlib fails",
            stream, how);
  }
  if (given != zlib.Bytes) Differs("the source gives other bytes than zlib", stream, how);
}

}  // namespace

int InflateAgainstZlib(const std::uint8_t* data, std::size_t size) {
  if (size < 1 || size > MostStreamBytes) return -1;
  const std::uint8_t options = data[0];
  Bytes stream(data + 1, data + size);
  if (options & TrailerMadeGood) MakeTrailerGood(stream);
  const std::size_t chosen = Steps[(options >> 2) & 7];
  zoimage::TInflatePath path = zoimage::TInflater::BestPath();
  if ((options & 3) != 3) {
    path = static_cast<zoimage::TInflatePath>(options & 3);
    if (!zoimage::TInflater(nullptr, 0).UsePath(path)) path = zoimage::TInflatePath::Portable;
  }

  const testkit::TInflateVerdict zlib =
      testkit::InflateVerdict(stream.data(), stream.size(), MostBytes + 1);
  if (zlib.Bytes.size() > MostBytes) return -1;
  const std::size_t step =
      chosen != 0 && chosen < 64 && zlib.Bytes.size() > SmallRoomBytes ? 64 : chosen;
  const std::string how =
      "step " + std::to_string(step) + ", path " + std::to_string(static_cast<int>(path));
  Bytes ours;
  const bool accepted = zoimage::InflateWhole(stream.data(), stream.size(), ours, path, step);
  if (accepted != zlib.Ended) {
    Differs(accepted ? "ours accepts what zlib refuses" : "ours refuses what zlib accepts", stream,
            how);
  }
  if (accepted && ours != zlib.Bytes) Differs("other bytes", stream, how);
  if (accepted) {
    zoimage::TInflater again(stream.data(), stream.size());
    Bytes room(ours.size() + zoimage::InflateSlack);
    std::uint8_t* at = room.data();
    again.Decode(at, room.data() + ours.size());
    if (again.StreamLength() != zlib.Consumed) Differs("another end", stream, how);
  }
  // Before a refusal, only bytes that zlib made too.
  if (!accepted && (ours.size() > zlib.Bytes.size() ||
                    !std::equal(ours.begin(), ours.end(), zlib.Bytes.begin()))) {
    Differs("bytes zlib did not make", stream, how);
  }

  if (stream.size() >= LeastParallelBytes) {
    const std::size_t rangeBytes = std::max(Ranges[options >> 6], stream.size() / MostRanges);
    const std::int32_t threads = 2 + static_cast<std::int32_t>(((options >> 2) & 7) % 3);
    OnThreads(stream, threads, rangeBytes, step, zlib);
    // The source repeats the parallel inflater's work, and more: a stream
    // in four goes through it too.
    if (stream.size() % 4 == 0) FromSource(stream, threads, rangeBytes, step, zlib);
  }
  return 0;
}

std::size_t MutateZlibStream(std::uint8_t* data, std::size_t size, std::size_t maxSize,
                             unsigned int seed, TMutate mutate) {
  std::mt19937 random(seed);
  if (maxSize < 8) return mutate(data, size, maxSize);
  switch (random() % 4) {
    case 0:
    case 1:
    case 2:
      // The stream's own bytes, its options byte among them.
      return mutate(data, size, maxSize);
    default: {
      // What the stream gives, mutated and compressed again in some other way.
      Bytes plain;
      if (size > 1) {
        plain = testkit::Inflate(Bytes(data + 1, data + size), nullptr, std::size_t{1} << 15);
      }
      const std::size_t made = plain.size();
      const std::size_t room = std::max<std::size_t>(made * 2, 4096);
      plain.resize(room);
      plain.resize(mutate(plain.data(), made, room));
      if (random() % 4 == 0) {
        // Long runs and copies from far back.
        const std::size_t copies = 1 + random() % 4;
        for (std::size_t i = 0; i < copies && !plain.empty(); ++i) {
          const std::size_t from = random() % plain.size();
          const std::size_t length = std::min<std::size_t>(plain.size() - from, 33000);
          plain.insert(plain.end(), plain.begin() + static_cast<std::ptrdiff_t>(from),
                       plain.begin() + static_cast<std::ptrdiff_t>(from + length));
          plain.insert(plain.end(), random() % 2000, static_cast<std::uint8_t>(random()));
        }
      }
      const Bytes stream = Compress(plain, random);
      if (stream.empty()) return mutate(data, size, maxSize);
      const std::size_t n = std::min(stream.size(), maxSize - 1);
      data[0] = static_cast<std::uint8_t>(random());
      std::copy(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(n), data + 1);
      return n + 1;
    }
  }
}

}  // namespace zofuzz
