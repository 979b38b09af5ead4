// file2png's steps over streams, shared by the program and the front ends
// that hold their input elsewhere (tools/ZoInMemory, the page): the count an
// input packs as, and its bytes packed into the picture the writer writes.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "image/Zoimage.h"
#include "png/ZoWritePNG.h"

namespace zoimage {

class TStream;

// Raises EFileTooLarge for the input called name, its count given as text.
[[noreturn]] void RaiseFileTooLarge(const std::string& name, const std::string& count);

// The signed 32-bit count file2png packs for an input of size bytes called
// name: 2^31 .. 2^32-1 bytes wrap to a negative count, which the size rule
// refuses; any other size above MaxCreatePixels raises EFileTooLarge.
std::int32_t PackedCount(const std::string& name, std::int64_t size);

// n bytes of a source packed as file2png packs them, then written as its
// PNG. The source is read whole first, so that an input that fails leaves no
// output behind, and the source may be gone before the write.
class TPackedBytes {
 public:
  TPackedBytes(std::int32_t n, TStream& source);
  // The PNG, over whatever dest held.
  void WriteTo(TStream& dest);

 private:
  TZoWriterPNG FWriter;
  // Its pixels may be the writer's own scanlines: declared after it.
  std::unique_ptr<TZoCustomImage> FImage;
};

}  // namespace zoimage
