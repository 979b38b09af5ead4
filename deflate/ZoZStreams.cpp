// Stream wrappers over zlib's deflate and inflate, in the manner of zpipe.c.
#include "deflate/ZoZStreams.h"

#include <zlib.h>

#include <algorithm>
#include <cstdio>

#include "deflate/ZoChecksums.h"
#include "runtime/ByteOrder.h"

namespace zoimage {

namespace {

const char* const SUnknownZlibError = "Unknown zlib error %d";

// One zlib input step from a memory source; keeps avail_in within uInt.
constexpr std::int64_t MaxDirectInput = std::int64_t{1} << 30;

template <class E>
[[noreturn]] void RaiseZlibError(int code) {
  char scratch[48];
  throw E(ZlibErrorText(code, scratch, sizeof scratch));
}

int LevelOf(TCompressionLevel level) {
  switch (level) {
    case TCompressionLevel::clnone:
      return Z_NO_COMPRESSION;
    case TCompressionLevel::clfastest:
      return Z_BEST_SPEED;
    case TCompressionLevel::clmax:
      return Z_BEST_COMPRESSION;
    case TCompressionLevel::cldefault:
      break;
  }
  return Z_DEFAULT_COMPRESSION;
}

}  // namespace

const char* ZlibErrorText(int code, char* scratch, int scratchSize) {
  switch (code) {
    case Z_STREAM_END:
      return "stream end";
    case Z_NEED_DICT:
      return "need dictionary";
    case Z_ERRNO:
      return "file error";
    case Z_STREAM_ERROR:
      return "stream error";
    case Z_DATA_ERROR:
      return "data error";
    case Z_MEM_ERROR:
      return "insufficient memory";
    case Z_BUF_ERROR:
      return "buffer error";
    case Z_VERSION_ERROR:
      return "incompatible version";
    default:
      break;
  }
  if (scratch == nullptr || scratchSize <= 0) return SUnknownZlibError;
  std::snprintf(scratch, static_cast<std::size_t>(scratchSize), SUnknownZlibError, code);
  return scratch;
}

// ---- Tcompressionstream

Tcompressionstream::Tcompressionstream(TCompressionLevel level, TStream* dest, bool skipHeader)
    : FZ(new z_stream_s()), FDest(dest), FBuffer(new std::uint8_t[BufferSize]) {
  const int ret = deflateInit2(FZ.get(), LevelOf(level), Z_DEFLATED,
                               skipHeader ? -MAX_WBITS : MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  if (ret != Z_OK) RaiseZlibError<Ecompressionerror>(ret);
  FZ->next_out = FBuffer.get();
  FZ->avail_out = BufferSize;
}

Tcompressionstream::~Tcompressionstream() { deflateEnd(FZ.get()); }

std::int32_t Tcompressionstream::Read(void*, std::int32_t) { return 0; }

std::int32_t Tcompressionstream::Write(const void* buffer, std::int32_t count) {
  if (count <= 0) return 0;
  FZ->next_in = static_cast<Bytef*>(const_cast<void*>(buffer));
  FZ->avail_in = static_cast<uInt>(count);
  while (FZ->avail_in > 0) Deflate(Z_NO_FLUSH);
  return count;
}

std::int64_t Tcompressionstream::Seek(std::int64_t offset, int origin) {
  if (offset == 0 && origin == soFromCurrent) return static_cast<std::int64_t>(FZ->total_in);
  return -1;
}

void Tcompressionstream::SetSize(std::int64_t) {}

void Tcompressionstream::Finish() {
  if (FFinished) return;
  while (!FFinished) Deflate(Z_FINISH);
  const std::int32_t rest = BufferSize - static_cast<std::int32_t>(FZ->avail_out);
  if (rest > 0) FDest->WriteExactly(FBuffer.get(), rest);
  FZ->next_out = FBuffer.get();
  FZ->avail_out = BufferSize;
}

// One deflate step with room in the buffer; a full buffer goes to dest first.
void Tcompressionstream::Deflate(int flush) {
  if (FZ->avail_out == 0) {
    FDest->WriteExactly(FBuffer.get(), BufferSize);
    FZ->next_out = FBuffer.get();
    FZ->avail_out = BufferSize;
  }
  const int ret = deflate(FZ.get(), flush);
  if (ret == Z_STREAM_END && flush == Z_FINISH) {
    FFinished = true;
  } else if (ret != Z_OK) {
    RaiseZlibError<Ecompressionerror>(ret);
  }
}

// ---- Tdecompressionstream

Tdecompressionstream::Tdecompressionstream(TStream* source, bool skipHeader)
    : FZ(new z_stream_s()),
      FSource(source),
      FMemorySource(dynamic_cast<TCustomMemoryStream*>(source)) {
  if (FMemorySource == nullptr) FBuffer.reset(new std::uint8_t[BufferSize]);
  // Setting up is reported as a compression failure, as the wrapper pair has
  // always done.
  const int ret = inflateInit2(FZ.get(), skipHeader ? -MAX_WBITS : MAX_WBITS);
  if (ret != Z_OK) RaiseZlibError<Ecompressionerror>(ret);
  // A memory source holds the stream's checksum where inflate leaves it, so
  // the sum is taken here, on the faster path, and compared as inflate
  // would: the same verdict, "data error", at the same place.
  if (FMemorySource != nullptr && !skipHeader && inflateValidate(FZ.get(), 0) == Z_OK) {
    FOwnChecksum = true;
  }
}

Tdecompressionstream::~Tdecompressionstream() { inflateEnd(FZ.get()); }

// Gives zlib the next input: a memory source's bytes in place, any other
// source's next block. Leaves avail_in 0 when the source is dry.
void Tdecompressionstream::Refill() {
  if (FMemorySource != nullptr) {
    const std::int64_t size = FMemorySource->Size();
    const std::int64_t position = std::clamp<std::int64_t>(FMemorySource->Position(), 0, size);
    const std::int64_t n = std::min(size - position, MaxDirectInput);
    FZ->next_in = FMemorySource->Memory() + position;
    FZ->avail_in = static_cast<uInt>(n);
    FMemorySource->Seek(n, soFromCurrent);
    return;
  }
  const std::int32_t n = FSource->Read(FBuffer.get(), BufferSize);
  FZ->next_in = FBuffer.get();
  FZ->avail_in = n > 0 ? static_cast<uInt>(n) : 0;
}

std::int32_t Tdecompressionstream::Read(void* buffer, std::int32_t count) {
  int error = Z_OK;
  const std::int32_t n = ReadPart(buffer, count, error);
  if (error != Z_OK) RaiseError(error);
  return n;
}

std::int32_t Tdecompressionstream::ReadPart(void* buffer, std::int32_t count, int& error) {
  error = FFailure;
  if (count <= 0 || FEnded || FFailure != Z_OK) return 0;
  FZ->next_out = static_cast<Bytef*>(buffer);
  FZ->avail_out = static_cast<uInt>(count);
  while (FZ->avail_out > 0) {
    if (FZ->avail_in == 0) Refill();
    // With no input left inflate answers Z_BUF_ERROR unless it still holds
    // output: a truncated stream fails here.
    Bytef* const start = FZ->next_out;
    const int ret = inflate(FZ.get(), Z_NO_FLUSH);
    if (FOwnChecksum) FAdler = Adler32Update(FAdler, start, FZ->next_out - start);
    if (ret == Z_STREAM_END) {
      // The four bytes inflate took last are the stored sum, big-endian.
      if (FOwnChecksum && GetBig32(FZ->next_in - 4) != FAdler) {
        error = FFailure = Z_DATA_ERROR;
        break;
      }
      FEnded = true;
      break;
    }
    if (ret != Z_OK) {
      error = ret;
      break;
    }
  }
  return count - static_cast<std::int32_t>(FZ->avail_out);
}

void Tdecompressionstream::ReadToEnd() {
  std::uint8_t rest[4096];
  while (!FEnded) {
    int error = Z_OK;
    ReadPart(rest, sizeof rest, error);
    if (error != Z_OK) RaiseError(error);
  }
}

void Tdecompressionstream::RaiseError(int error) { RaiseZlibError<Edecompressionerror>(error); }

std::int32_t Tdecompressionstream::Write(const void*, std::int32_t) { return 0; }

std::int64_t Tdecompressionstream::Seek(std::int64_t offset, int origin) {
  if (offset == 0 && origin == soFromCurrent) return static_cast<std::int64_t>(FZ->total_out);
  return -1;
}

void Tdecompressionstream::SetSize(std::int64_t) {}

}  // namespace zoimage
