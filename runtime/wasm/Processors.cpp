#include "runtime/Processors.h"

namespace zoimage {

// A module built without threads: every task runs on the calling thread.
std::int32_t AvailableProcessors() { return 1; }

}  // namespace zoimage
