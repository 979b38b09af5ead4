// libFuzzer: our inflater against zlib's inflate on mutated zlib streams.
#include <cstddef>
#include <cstdint>

#include "fuzz/FuzzTargets.h"

// libFuzzer defines this; the declaration lets its address be passed on as a TMutate.
extern "C" std::size_t LLVMFuzzerMutate(std::uint8_t* data, std::size_t size, std::size_t maxSize);

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // A result of -1 keeps the input out of the corpus; 0 lets libFuzzer add it.
  return zofuzz::InflateAgainstZlib(data, size);
}

extern "C" std::size_t LLVMFuzzerCustomMutator(std::uint8_t* data, std::size_t size,
                                               std::size_t maxSize, unsigned int seed) {
  return zofuzz::MutateZlibStream(data, size, maxSize, seed, &LLVMFuzzerMutate);
}
