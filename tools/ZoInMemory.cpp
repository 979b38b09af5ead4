#include "tools/ZoInMemory.h"

#include <string>

#include "runtime/Streams.h"
#include "tools/ZoPacking.h"
#include "tools/ZoUnpacking.h"

namespace zoimage {

const char* const SInMemoryName = "<memory>";

namespace {

// The bytes a loaded step writes, in one vector sized for them beforehand.
template <class TStep>
std::vector<std::uint8_t> WrittenBytes(const void* png, std::size_t size) {
  TBorrowedMemoryStream source(png, size);
  const TStep step(source);
  std::vector<std::uint8_t> bytes;
  TByteVectorStream dest(bytes);
  dest.Reserve(step.ByteCount());
  step.WriteTo(dest);
  return bytes;
}

}  // namespace

std::vector<std::uint8_t> PackToPNG(const void* bytes, std::size_t size) {
  // As file2png refuses a file too large for one picture; a size that does
  // not fit in the signed 32-bit count is refused here rather than wrapped.
  if (size > static_cast<std::size_t>(MaxCreatePixels)) {
    RaiseFileTooLarge(SInMemoryName, std::to_string(size));
  }
  TBorrowedMemoryStream source(bytes, size);
  TPackedBytes packed(static_cast<std::int32_t>(size), source);
  std::vector<std::uint8_t> png;
  TByteVectorStream dest(png);
  // Room for the stored form of any bytes (deflate's 5 bytes a 64 KiB block,
  // a filter byte a row, the chunks' framing), so the PNG is never moved as
  // it grows; pages not written are never touched.
  dest.Reserve(static_cast<std::int64_t>(size) + static_cast<std::int64_t>(size / 64) + 65536);
  packed.WriteTo(dest);
  return png;
}

std::vector<std::uint8_t> UnpackPNG(const void* png, std::size_t size) {
  return WrittenBytes<TUnpackedPNG>(png, size);
}

std::vector<std::uint8_t> GreyLevelsOfPNG(const void* png, std::size_t size) {
  return WrittenBytes<TGreyLevelsOfPNG>(png, size);
}

}  // namespace zoimage
