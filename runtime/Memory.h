// Advice for large blocks of memory.
#pragma once

#include <cstddef>

namespace zoimage {

// Asks the system to back the whole 2 MiB pages inside a block of size bytes
// with huge pages, when the block is large enough to gain: one page fault
// per 2 MiB instead of per 4 KiB, and far fewer misses in the address
// translation of scattered accesses. Call it before the block is touched. A
// request the system refuses changes nothing.
void AdviseHugePages(void* block, std::size_t size);

// Gives the whole pages inside a block of size bytes back to the system, for
// a block whose first part is done with while the rest is still in use: the
// block stays valid, and those pages read as zeros if touched again. A
// request the system refuses changes nothing but the memory held.
void DiscardPages(void* block, std::size_t size);

}  // namespace zoimage
