// Advice for large blocks of memory.
#pragma once

#include <cstddef>

// Asks the system to back the whole 2 MiB pages inside a block of size bytes
// with huge pages, when the block is large enough to gain: one page fault
// per 2 MiB instead of per 4 KiB, and far fewer misses in the address
// translation of scattered accesses. Call it before the block is touched. A
// request the system refuses changes nothing.
void AdviseHugePages(void* block, std::size_t size);
