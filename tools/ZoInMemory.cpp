#include "tools/ZoInMemory.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "image/Zoimage.h"
#include "png/ZoReadPNG.h"
#include "png/ZoWritePNG.h"
#include "runtime/Streams.h"
#include "tools/ZoByteLayout.h"
#include "tools/ZoGreyLevels.h"

namespace zoimage {

const char* const SInMemoryName = "<memory>";

namespace {

// Appends to (and seeks within) a vector, which ends up holding exactly the
// bytes written.
class TVectorStream final : public TStream {
 public:
  explicit TVectorStream(std::vector<std::uint8_t>& bytes) : FBytes(bytes) {}

  std::int32_t Read(void* buffer, std::int32_t count) override {
    const auto size = static_cast<std::int64_t>(FBytes.size());
    if (count <= 0 || FPosition < 0 || FPosition >= size) return 0;
    const std::int64_t n = std::min<std::int64_t>(count, size - FPosition);
    std::memcpy(buffer, FBytes.data() + FPosition, static_cast<std::size_t>(n));
    FPosition += n;
    return static_cast<std::int32_t>(n);
  }
  std::int32_t Write(const void* buffer, std::int32_t count) override {
    if (count <= 0 || FPosition < 0) return 0;
    const std::int64_t end = FPosition + count;
    if (end > static_cast<std::int64_t>(FBytes.size())) SetSize(end);
    std::memcpy(FBytes.data() + FPosition, buffer, static_cast<std::size_t>(count));
    FPosition = end;
    return count;
  }
  std::int64_t Seek(std::int64_t offset, int origin) override {
    const std::int64_t base = origin == soFromBeginning ? 0
                              : origin == soFromCurrent ? FPosition
                              : origin == soFromEnd     ? static_cast<std::int64_t>(FBytes.size())
                                                        : -1;
    if (base < 0) return -1;
    FPosition = base + offset;
    return FPosition;
  }
  void SetSize(std::int64_t newSize) override {
    try {
      FBytes.resize(static_cast<std::size_t>(std::max<std::int64_t>(newSize, 0)));
    } catch (const std::bad_alloc&) {
      RaiseOutOfMemory();
    }
  }
  // Room for n bytes in one allocation where the size is known beforehand.
  void Reserve(std::int64_t n) {
    try {
      FBytes.reserve(static_cast<std::size_t>(std::max<std::int64_t>(n, 0)));
    } catch (const std::bad_alloc&) {
      RaiseOutOfMemory();
    }
  }

 private:
  std::vector<std::uint8_t>& FBytes;
  std::int64_t FPosition = 0;
};

}  // namespace

std::vector<std::uint8_t> PackToPNG(const void* bytes, std::size_t size) {
  // As file2png refuses a file too large for one picture; a size that does
  // not fit in the signed 32-bit count is refused here rather than wrapped.
  if (size > static_cast<std::size_t>(MaxCreatePixels)) {
    throw EFileTooLarge(FormatText(SFileTooLarge, SInMemoryName, std::to_string(size).c_str(),
                                   static_cast<long long>(MaxCreatePixels)));
  }
  TBorrowedMemoryStream source(bytes, size);
  std::unique_ptr<TZoMemoryImage> image = PackBytes(static_cast<std::int32_t>(size), source);
  std::vector<std::uint8_t> png;
  TVectorStream dest(png);
  // Room for the stored form of any bytes (deflate's 5 bytes a 64 KiB block,
  // a filter byte a row, the chunks' framing), so the PNG is never moved as
  // it grows; pages not written are never touched.
  dest.Reserve(static_cast<std::int64_t>(size) + static_cast<std::int64_t>(size / 64) + 65536);
  TZoWriterPNG writer;
  image->SaveToStream(&dest, &writer);
  return png;
}

std::vector<std::uint8_t> UnpackPNG(const void* png, std::size_t size) {
  TBorrowedMemoryStream source(png, size);
  TZoMemoryImage image(0, 0);
  TZoReaderPNG reader;
  image.LoadFromStream(&source, &reader);
  std::vector<std::uint8_t> bytes;
  TVectorStream dest(bytes);
  dest.Reserve(std::int64_t{image.Width()} * image.Height());
  WriteRawBytes(image, dest);
  return bytes;
}

std::vector<std::uint8_t> GreyLevelsOfPNG(const void* png, std::size_t size) {
  TBorrowedMemoryStream source(png, size);
  TZoGreyLevelImage image;
  TZoReaderPNG reader;
  image.LoadFromStream(&source, &reader);
  image.CheckPackedGreys();
  std::vector<std::uint8_t> bytes;
  TVectorStream dest(bytes);
  dest.Reserve(std::int64_t{image.Width()} * image.Height());
  WriteByteColumns(image.Levels(), image.Width(), image.Height(), dest);
  return bytes;
}

}  // namespace zoimage
