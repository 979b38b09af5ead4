// Thin stream wrappers over zlib's deflate and inflate.
#pragma once

#include <cstdint>
#include <memory>

#include "runtime/Exceptions.h"
#include "runtime/Streams.h"

// zlib's own stream state, kept out of this header.
struct z_stream_s;

namespace zoimage {

ZO_DECLARE_EXCEPTION(Ezliberror, EStreamError);
ZO_DECLARE_EXCEPTION(Ecompressionerror, Ezliberror);
ZO_DECLARE_EXCEPTION(Edecompressionerror, Ezliberror);

// zlib's text for a result code, as ZoZStreams.cpp spells them; a code
// beyond them is numbered in scratch.
const char* ZlibErrorText(int code, char* scratch, int scratchSize);

enum class TCompressionLevel { clnone, clfastest, cldefault, clmax };

// Compresses what is written to it into dest. Finish() ends the zlib stream;
// the destructor only releases zlib's state.
class Tcompressionstream : public TStream {
 public:
  static constexpr int BufferSize = 16384;
  Tcompressionstream(TCompressionLevel level, TStream* dest, bool skipHeader = false);
  ~Tcompressionstream() override;
  Tcompressionstream(const Tcompressionstream&) = delete;
  Tcompressionstream& operator=(const Tcompressionstream&) = delete;

  std::int32_t Read(void* buffer, std::int32_t count) override;  // refused: 0
  std::int32_t Write(const void* buffer, std::int32_t count) override;
  std::int64_t Seek(std::int64_t offset, int origin) override;
  void SetSize(std::int64_t newSize) override;
  // Runs deflate with Z_FINISH until the end of the stream and flushes.
  void Finish();

 private:
  void Deflate(int flush);
  std::unique_ptr<z_stream_s> FZ;
  TStream* FDest;
  std::unique_ptr<std::uint8_t[]> FBuffer;
  bool FFinished = false;
};

// Inflates a zlib stream read from source in blocks of 16384 bytes. At the
// end of the zlib stream it delivers fewer bytes without failing. A memory
// source is inflated in place: its bytes must stay put while it is read.
class Tdecompressionstream : public TStream {
 public:
  static constexpr int BufferSize = 16384;
  explicit Tdecompressionstream(TStream* source, bool skipHeader = false);
  ~Tdecompressionstream() override;
  Tdecompressionstream(const Tdecompressionstream&) = delete;
  Tdecompressionstream& operator=(const Tdecompressionstream&) = delete;

  std::int32_t Read(void* buffer, std::int32_t count) override;
  std::int32_t Write(const void* buffer, std::int32_t count) override;  // refused: 0
  std::int64_t Seek(std::int64_t offset, int origin) override;
  void SetSize(std::int64_t newSize) override;
  bool AtEnd() const { return FEnded; }
  // Read that does not raise: the bytes inflated before a zlib failure are
  // delivered, and the failure's result code is left in error (0 when none).
  std::int32_t ReadPart(void* buffer, std::int32_t count, int& error);
  // Raises what Read raises for the zlib result code error.
  [[noreturn]] static void RaiseError(int error);
  // Inflates up to the end of the zlib stream, its checksum included, and
  // drops what that yields: a damaged checksum fails with "data error", a
  // stream whose input runs out first with "buffer error". Bytes after the
  // end are never looked at.
  void ReadToEnd();

 private:
  void Refill();
  std::unique_ptr<z_stream_s> FZ;
  TStream* FSource;
  TCustomMemoryStream* FMemorySource;  // FSource when it is one, else null
  std::unique_ptr<std::uint8_t[]> FBuffer;
  bool FEnded = false;
  // The Adler-32 sum is taken here rather than by inflate.
  bool FOwnChecksum = false;
  std::uint32_t FAdler = 1;
  int FFailure = 0;  // a failure found here, given again by every later read
};

}  // namespace zoimage
