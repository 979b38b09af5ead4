// The zlib stream of blocks cut by hand, coded with the deflate engine's
// block coder and frame: for tests of the block coding apart from the parse.
#pragma once

#include <cstdint>

#include "deflate/ZoDeflateBlocks.h"

namespace testkit {

// The zlib stream of a sequence of blocks, the last of them marked Last,
// coded many blocks at a time. The blocks' inputs must follow each other in
// the input.
class TZlibBlockWriter {
 public:
  // Appends to dest, which must stay alive until Finish.
  explicit TZlibBlockWriter(zoimage::TMemoryStream* dest) : FFraming(dest) {}

  // Plans and emits blocks on up to threads threads and appends their bits.
  void AddBlocks(const zoimage::TDeflateBlock* blocks, std::int32_t count, std::int32_t threads);
  // Writes the last partial byte and the Adler-32; the last block must have
  // been added.
  void Finish() { FFraming.Finish(); }

 private:
  zoimage::TZlibFraming FFraming;
};

}  // namespace testkit
