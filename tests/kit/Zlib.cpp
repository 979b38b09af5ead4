/*
 * Runs zlib over whole buffers in memory. Deflate either makes a single call into a buffer sized
 * by deflateBound or feeds fixed-length pieces, since where calls end can change the output.
 * Inflate and InflateVerdict share the same loop but differ in what they report about the stream's
 * end. A refused deflate throws, while a refused inflate returns the bytes produced so far.
 */
#include "kit/Zlib.h"

#include <algorithm>
#include <stdexcept>

namespace testkit {

std::vector<std::uint8_t> Deflate(const std::vector<std::uint8_t>& data, int level, int windowBits,
                                  std::size_t callLength, int strategy) {
  // Zeroed allocator fields make zlib use its own allocation functions.
  z_stream z{};
  if (deflateInit2(&z, level, Z_DEFLATED, windowBits, 8, strategy) != Z_OK) {
    throw std::runtime_error("deflateInit2 refused");
  }
  std::vector<std::uint8_t> out;
  if (callLength == 0) {
    // One call with room for everything, as compress2 does it.
    out.resize(deflateBound(&z, static_cast<uLong>(data.size())));
    z.next_in = const_cast<Bytef*>(data.data());
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    const int ret = deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    // The zlib state is released before the check, so throwing does not leak it.
    deflateEnd(&z);
    if (ret != Z_STREAM_END) throw std::runtime_error("deflate did not finish");
    return out;
  }
  std::uint8_t buffer[16384];
  // Takes what zlib has for one call: while it fills the buffer, or to the end.
  auto drain = [&](int flush) {
    int ret;
    // A full buffer may mean more output is waiting, so it asks again. If nothing was left, zlib
    // answers Z_BUF_ERROR with the buffer untouched, which ends the loop without counting as a
    // failure.
    do {
      z.next_out = buffer;
      z.avail_out = sizeof buffer;
      ret = deflate(&z, flush);
      out.insert(out.end(), buffer, buffer + (sizeof buffer - z.avail_out));
    } while (ret != Z_STREAM_ERROR && (flush == Z_FINISH ? ret != Z_STREAM_END : z.avail_out == 0));
    return ret != Z_STREAM_ERROR;
  };
  bool ok = true;
  // With 10 bytes and callLength 4 the calls get 4, 4 and 2 bytes. Empty data skips straight to
  // the finishing call.
  for (std::size_t at = 0; ok && at < data.size(); at += callLength) {
    z.next_in = const_cast<Bytef*>(data.data() + at);
    z.avail_in = static_cast<uInt>(std::min(callLength, data.size() - at));
    ok = drain(Z_NO_FLUSH);
  }
  ok = ok && drain(Z_FINISH);
  deflateEnd(&z);
  if (!ok) throw std::runtime_error("deflate refused");
  return out;
}

std::vector<std::uint8_t> Inflate(const std::vector<std::uint8_t>& compressed, bool* complete,
                                  std::size_t limit, int windowBits) {
  std::vector<std::uint8_t> out;
  z_stream z{};
  if (complete != nullptr) *complete = false;
  if (inflateInit2(&z, windowBits) != Z_OK) return out;
  z.next_in = const_cast<Bytef*>(compressed.data());
  z.avail_in = static_cast<uInt>(compressed.size());
  std::uint8_t buffer[16384];
  int ret = Z_OK;
  // A truncated stream ends the loop with Z_BUF_ERROR once no progress is possible, and the output
  // made until then is kept.
  while (ret == Z_OK && out.size() < limit) {
    z.next_out = buffer;
    z.avail_out = static_cast<uInt>(std::min(sizeof buffer, limit - out.size()));
    const uInt room = z.avail_out;
    ret = inflate(&z, Z_NO_FLUSH);
    out.insert(out.end(), buffer, buffer + (room - z.avail_out));
  }
  // Bytes left after the stream's end make this false, as does stopping at limit before the end
  // was seen.
  if (complete != nullptr) *complete = ret == Z_STREAM_END && z.avail_in == 0;
  inflateEnd(&z);
  return out;
}

TInflateVerdict InflateVerdict(const std::uint8_t* stream, std::size_t size, std::size_t limit) {
  TInflateVerdict verdict;
  z_stream z{};
  if (inflateInit2(&z, MAX_WBITS) != Z_OK) return verdict;
  z.next_in = const_cast<Bytef*>(stream);
  z.avail_in = static_cast<uInt>(size);
  std::uint8_t buffer[16384];
  int ret = Z_OK;
  while (ret == Z_OK && verdict.Bytes.size() < limit) {
    z.next_out = buffer;
    z.avail_out = static_cast<uInt>(std::min(sizeof buffer, limit - verdict.Bytes.size()));
    const uInt room = z.avail_out;
    ret = inflate(&z, Z_NO_FLUSH);
    verdict.Bytes.insert(verdict.Bytes.end(), buffer, buffer + (room - z.avail_out));
  }
  verdict.Ended = ret == Z_STREAM_END;
  // Trailing bytes do not clear Ended; they show up here instead: 100 bytes given with 4 left over
  // make 96.
  verdict.Consumed = size - z.avail_in;
  inflateEnd(&z);
  return verdict;
}

}  // namespace testkit
