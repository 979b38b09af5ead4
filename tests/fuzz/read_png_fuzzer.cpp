// libFuzzer: arbitrary bytes loaded as a PNG, as png2file loads its input.
#include <cstddef>
#include <cstdint>

#include "fuzz/FuzzTargets.h"

// Defined by libFuzzer; its address goes to MutatePng as the plain byte mutator.
extern "C" std::size_t LLVMFuzzerMutate(std::uint8_t* data, std::size_t size, std::size_t maxSize);

// libFuzzer calls this once, ahead of the first input.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  zofuzz::StartModules();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return zofuzz::ReadPng(data, size);
}

// The result is the new size, which libFuzzer requires to be at most maxSize.
extern "C" std::size_t LLVMFuzzerCustomMutator(std::uint8_t* data, std::size_t size,
                                               std::size_t maxSize, unsigned int seed) {
  return zofuzz::MutatePng(data, size, maxSize, seed, &LLVMFuzzerMutate);
}
