#include "runtime/Memory.h"

#include <windows.h>

#include <cstdint>

namespace zoimage {

namespace {

constexpr std::uintptr_t SmallPage = 4096;

}  // namespace

// Windows gives large pages only to privileged processes that ask for them
// when they allocate; there is no advice to give afterwards.
void AdviseHugePages(void* block, std::size_t size) {
  (void)block;
  (void)size;
}

void* AllocatePages(std::size_t size) {
  if (size == 0) return nullptr;
  return ::VirtualAlloc(nullptr, size, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
}

void FreePages(void* block, std::size_t) {
  if (block != nullptr) (void)::VirtualFree(block, 0, MEM_RELEASE);
}

// MEM_RESET lets the system drop the pages instead of keeping or paging them
// out; unlike POSIX, what they read afterwards is undefined, not zeros.
void DiscardPages(void* block, std::size_t size) {
  if (block == nullptr) return;
  const auto start = reinterpret_cast<std::uintptr_t>(block);
  const std::uintptr_t first = (start + SmallPage - 1) & ~(SmallPage - 1);
  const std::uintptr_t last = (start + size) & ~(SmallPage - 1);
  if (last > first) {
    (void)::VirtualAlloc(reinterpret_cast<void*>(first), last - first, MEM_RESET, PAGE_READWRITE);
  }
}

void OfferPages(void* block, std::size_t size) { DiscardPages(block, size); }

}  // namespace zoimage
