// The unfilter loops of one instruction set, beside the portable ones of
// ZoFilters.cpp; UnfilterLine chooses among them. Not installed.
#pragma once

#include <cstdint>

namespace zoimage {

// Unfilters length bytes of line in place against previous, the line above;
// length is a whole number of pixels.
using TUnfilterKernel = void (*)(std::uint8_t* line, const std::uint8_t* previous,
                                 std::uint64_t length);

// The lines whose pixels hang on their left neighbour most: Average and
// Paeth, at 3 and 4 bytes a pixel. Null where a processor has nothing better
// than the portable loops.
struct TUnfilterKernels {
  TUnfilterKernel Average3 = nullptr;
  TUnfilterKernel Average4 = nullptr;
  TUnfilterKernel Paeth3 = nullptr;
  TUnfilterKernel Paeth4 = nullptr;
};

// How far a choice of kernels may go: the portable loops alone, SSE2, or
// whatever the processor has.
enum class TFilterPath : std::uint8_t { Portable, SSE2, Best };

// The kernels for the processor this runs on, up to most (SSE2, Paeth on
// SSE4.1 where it has it); all null off x86.
TUnfilterKernels ProcessorUnfilterKernels(TFilterPath most = TFilterPath::Best);

#if defined(ZO_FILTER_SWITCH)
// Test builds only: the most UnfilterLine may use, so that a test can
// compare each path with the portable one.
extern TFilterPath UnfilterPathLimit;
#endif

}  // namespace zoimage
