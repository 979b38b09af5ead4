#include "runtime/Memory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

namespace zoimage {

namespace {

constexpr std::uintptr_t SmallPage = 4096;
// Below this a block holds at most one whole huge page: not worth a call.
constexpr std::size_t MinimumBlock = std::size_t{4} << 20;

// The system's page: advice on a length that is not a whole number of them
// reaches into the next page, which a caller still uses.
std::uintptr_t SystemPage() {
  static const std::uintptr_t page = [] {
    const long got = ::sysconf(_SC_PAGESIZE);
    return got > 0 ? static_cast<std::uintptr_t>(got) : SmallPage;
  }();
  return page;
}

// The whole pages inside [block, block + size): first and last, last <= first when none.
void InnerPages(void* block, std::size_t size, std::uintptr_t& first, std::uintptr_t& last) {
  const std::uintptr_t page = SystemPage();
  const auto start = reinterpret_cast<std::uintptr_t>(block);
  first = (start + page - 1) & ~(page - 1);
  last = (start + size) & ~(page - 1);
}

}  // namespace

void AdviseHugePages(void* block, std::size_t size) {
#if defined(MADV_HUGEPAGE) && !defined(ZO_NO_HUGE_PAGES)
  if (block == nullptr || size < MinimumBlock) return;
  // The advice covers the block's small pages from end to end, not only its
  // whole huge pages: advice on part of a mapping splits it, and a split
  // mapping can no longer grow in place (realloc would copy it instead).
  const auto start = reinterpret_cast<std::uintptr_t>(block);
  const std::uintptr_t first = start & ~(SmallPage - 1);
  const std::uintptr_t last = (start + size + SmallPage - 1) & ~(SmallPage - 1);
  (void)::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#else
  (void)block;
  (void)size;
#endif
}

void* AllocatePages(std::size_t size) {
  if (size == 0) return nullptr;
  void* block = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return block == MAP_FAILED ? nullptr : block;
}

void FreePages(void* block, std::size_t size) {
  if (block != nullptr) (void)::munmap(block, size);
}

void DiscardPages(void* block, std::size_t size) {
  if (block == nullptr) return;
  std::uintptr_t first = 0, last = 0;
  InnerPages(block, size, first, last);
  if (last > first) (void)::madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED);
}

void OfferPages(void* block, std::size_t size) {
#ifdef MADV_FREE
  if (block == nullptr) return;
  std::uintptr_t first = 0, last = 0;
  InnerPages(block, size, first, last);
  if (last > first) (void)::madvise(reinterpret_cast<void*>(first), last - first, MADV_FREE);
#else
  (void)block;
  (void)size;
#endif
}

}  // namespace zoimage
