// The windows passed on in order, the markers replaced by their bytes.
#include "deflate/ZoInflateWindows.h"

#include <cstring>

#include "deflate/ZoChecksums.h"

namespace zoimage {

namespace {

// The byte a symbol stands for, given the window before its chunk; false for
// a marker into bytes before the stream's first.
inline bool Resolve(std::uint16_t symbol, const std::uint8_t* window, std::uint32_t firstValid,
                    std::uint8_t& byte) {
  if (symbol < FirstMarker) {
    byte = static_cast<std::uint8_t>(symbol);
    return true;
  }
  const std::uint32_t at = symbol - FirstMarker;
  byte = window[at];
  return at >= firstValid;
}

}  // namespace

void PassWindowOn(const TChunk& c, std::uint8_t* next) {
  ZO_ASSERT(c.State == TChunkState::Windowed, "a window is passed on from a windowed chunk");
  const std::uint32_t firstValid = DeflateWindowSize - c.WindowValid;
  std::size_t need = DeflateWindowSize;
  const std::size_t fromPlain = std::min<std::size_t>(need, c.PlainOwn());
  if (fromPlain > 0) {
    std::memcpy(next + need - fromPlain, c.Plain.Data() + c.PlainSize - fromPlain, fromPlain);
  }
  need -= fromPlain;
  // The bytes in plain begin with the last window of the marked symbols.
  const std::uint16_t* from = c.Marked.Data() + c.MarkedSize - need;
  for (std::size_t i = 0; i < need; ++i) Resolve(from[i], c.Window.get(), firstValid, next[i]);
}

// Byte i goes over the front of the buffer, which holds the window's
// markers and symbols at least i before symbol i.
bool ResolveChunk(TChunk& c) {
  ZO_ASSERT(c.State == TChunkState::Windowed, "only a windowed chunk is resolved");
  const std::uint32_t firstValid = DeflateWindowSize - c.WindowValid;
  const std::size_t n = c.MarkedOwn();
  const std::uint16_t* const marked = c.Marked.Data() + DeflateWindowSize;
  if (firstValid > 0) {
    // Markers into bytes before the stream's first.
    for (std::size_t k = 0; k < n; ++k) {
      if (marked[k] >= FirstMarker && marked[k] < FirstMarker + firstValid) return false;
    }
  }
  std::uint8_t* const out = c.ResolvedBytes();
  // Every symbol's byte in one table: a load per symbol, no branch.
  std::uint8_t bytes[FirstMarker + DeflateWindowSize];
  for (unsigned s = 0; s < FirstMarker; ++s) bytes[s] = static_cast<std::uint8_t>(s);
  std::memcpy(bytes + FirstMarker, c.Window.get(), DeflateWindowSize);
  // Most symbols are bytes: 16 at a time without a lookup where none is a
  // marker. Each 16 are loaded before their bytes are stored.
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    std::uint16_t v[16];
    std::memcpy(v, marked + i, sizeof v);
    std::uint16_t any = 0;
    for (std::size_t j = 0; j < 16; ++j) any |= v[j];
    std::uint8_t b[16];
    if (any < FirstMarker) {
      for (std::size_t j = 0; j < 16; ++j) b[j] = static_cast<std::uint8_t>(v[j]);
    } else {
      for (std::size_t j = 0; j < 16; ++j) b[j] = bytes[v[j]];
    }
    std::memcpy(out + i, b, sizeof b);
  }
  for (; i < n; ++i) {
    const std::uint16_t v = marked[i];
    out[i] = bytes[v];
  }
  c.Adler = Adler32Update(1, out, n);
  if (c.PlainOwn() > 0) {
    c.Adler = Adler32Combine(
        c.Adler, Adler32Update(1, c.Plain.Data() + DeflateWindowSize, c.PlainOwn()), c.PlainOwn());
  }
  c.State = TChunkState::Resolved;
  return true;
}

}  // namespace zoimage
