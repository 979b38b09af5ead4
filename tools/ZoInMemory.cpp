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
  TByteVectorStream dest(png);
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
  TByteVectorStream dest(bytes);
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
  TByteVectorStream dest(bytes);
  dest.Reserve(std::int64_t{image.Width()} * image.Height());
  WriteByteColumns(image.Levels(), image.Width(), image.Height(), dest);
  return bytes;
}

}  // namespace zoimage
