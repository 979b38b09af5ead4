// Whole lines filtered and unfiltered, each filter type a loop of its own on
// the shared predictors: the portable path, and the choice of the
// processor's own loops (ZoFilterKernels.h) where it has faster ones.
#include "png/ZoFilters.h"

#include <algorithm>

#include "png/ZoFilterKernels.h"

namespace zoimage {

namespace {

using TPredictor = int (*)(int left, int up, int upperLeft);

// The first bytesPerPixel bytes have no left neighbours; the predictor
// is inlined into each loop.
template <TPredictor Predict>
void Filter(const std::uint8_t* line, const std::uint8_t* previous, std::uint64_t n,
            std::uint64_t length, std::uint8_t* out) {
  const std::uint64_t first = std::min(n, length);
  for (std::uint64_t i = 0; i < first; ++i) {
    out[i] = static_cast<std::uint8_t>(line[i] - Predict(0, previous[i], 0));
  }
  for (std::uint64_t i = first; i < length; ++i) {
    out[i] =
        static_cast<std::uint8_t>(line[i] - Predict(line[i - n], previous[i], previous[i - n]));
  }
}

template <TPredictor Predict>
void Unfilter(std::uint8_t* line, const std::uint8_t* previous, std::uint64_t n,
              std::uint64_t length) {
  const std::uint64_t first = std::min(n, length);
  for (std::uint64_t i = 0; i < first; ++i) {
    line[i] = static_cast<std::uint8_t>(line[i] + Predict(0, previous[i], 0));
  }
  for (std::uint64_t i = first; i < length; ++i) {
    line[i] =
        static_cast<std::uint8_t>(line[i] + Predict(line[i - n], previous[i], previous[i - n]));
  }
}

// The processor's kernel for a line, or null for the portable loop.
TUnfilterKernel KernelFor(std::uint8_t filterType, std::uint32_t bytesPerPixel,
                          std::uint64_t length) {
#if defined(ZO_FILTER_SWITCH)
  const TUnfilterKernels kernels = ProcessorUnfilterKernels(UnfilterPathLimit);
#else
  static const TUnfilterKernels kernels = ProcessorUnfilterKernels();
#endif
  if ((bytesPerPixel != 3 && bytesPerPixel != 4) || length % bytesPerPixel != 0) return nullptr;
  const bool three = bytesPerPixel == 3;
  switch (filterType) {
    case 3:
      return three ? kernels.Average3 : kernels.Average4;
    case 4:
      return three ? kernels.Paeth3 : kernels.Paeth4;
    default:
      return nullptr;
  }
}

}  // namespace

#if defined(ZO_FILTER_SWITCH)
TFilterPath UnfilterPathLimit = TFilterPath::Best;
#endif

void FilterLine(std::uint8_t filterType, const std::uint8_t* line, const std::uint8_t* previous,
                std::uint32_t bytesPerPixel, std::uint64_t length, std::uint8_t* out) {
  switch (filterType) {
    case 1:
      Filter<SubPredictor>(line, previous, bytesPerPixel, length, out);
      break;
    case 2:
      Filter<UpPredictor>(line, previous, bytesPerPixel, length, out);
      break;
    case 3:
      Filter<AveragePredictor>(line, previous, bytesPerPixel, length, out);
      break;
    case 4:
      Filter<PaethPredictor>(line, previous, bytesPerPixel, length, out);
      break;
    default:
      Filter<NonePredictor>(line, previous, bytesPerPixel, length, out);
      break;
  }
}

void UnfilterLine(std::uint8_t filterType, std::uint8_t* line, const std::uint8_t* previous,
                  std::uint32_t bytesPerPixel, std::uint64_t length) {
  if (const TUnfilterKernel kernel = KernelFor(filterType, bytesPerPixel, length)) {
    kernel(line, previous, length);
    return;
  }
  switch (filterType) {
    case 1:
      Unfilter<SubPredictor>(line, previous, bytesPerPixel, length);
      break;
    case 2:
      Unfilter<UpPredictor>(line, previous, bytesPerPixel, length);
      break;
    case 3:
      Unfilter<AveragePredictor>(line, previous, bytesPerPixel, length);
      break;
    case 4:
      Unfilter<PaethPredictor>(line, previous, bytesPerPixel, length);
      break;
    default:
      break;  // filter type 0 leaves every byte as it is
  }
}

}  // namespace zoimage
