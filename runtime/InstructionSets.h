// The instruction sets that the choosers of per-set loops (inflate loops,
// checksums, filters) may pick from, and the one switch that lowers them for
// a whole process: ZO_INSTRUCTION_SETS in the environment, read once, as
// "portable", "sse2", "ssse3", "sse4.1" or "avx2". Tests and the fuzzer set
// it to run every layer on its portable loops; the bytes are the same.
#pragma once

#include <cstdint>

namespace zoimage {

// In order: on x86-64 each set comes with the ones before it.
enum class TInstructionSet : std::uint8_t { Portable, SSE2, SSSE3, SSE41, AVX2 };

// The highest set a chooser may use: what the switch allows (all of them
// when it is not set or not understood).
TInstructionSet MostInstructionSet();

// Whether a chooser may use set: the processor runs it and the switch
// allows it. A chooser tests any further feature a loop needs (BMI2,
// PCLMUL) itself.
bool InstructionSetUsable(TInstructionSet set);

}  // namespace zoimage
