// Memory: allocation that raises EOutOfMemory where the system has none,
// the one way every layer asks for memory it cannot go on without, and
// advice to the system about large blocks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>

#include "runtime/Exceptions.h"

namespace zoimage {

// count elements, left as the type leaves them (bytes uninitialised);
// EOutOfMemory when they cannot be had, also for a count beyond the address
// space.
template <typename T>
std::unique_ptr<T[]> NewArray(std::uint64_t count) {
  if (count > SIZE_MAX / sizeof(T)) RaiseOutOfMemory();
  T* p = new (std::nothrow) T[static_cast<std::size_t>(count)];
  if (p == nullptr) RaiseOutOfMemory();
  return std::unique_ptr<T[]>(p);
}

// The same, every element value-initialised (bytes zero).
template <typename T>
std::unique_ptr<T[]> NewZeroedArray(std::uint64_t count) {
  if (count > SIZE_MAX / sizeof(T)) RaiseOutOfMemory();
  T* p = new (std::nothrow) T[static_cast<std::size_t>(count)]();
  if (p == nullptr) RaiseOutOfMemory();
  return std::unique_ptr<T[]>(p);
}

// Runs allocate (a container's growth, a make_unique) with std::bad_alloc
// raised as EOutOfMemory; returns what it returns.
template <typename F>
decltype(auto) RaisingOutOfMemory(F&& allocate) {
  try {
    return allocate();
  } catch (const std::bad_alloc&) {
    RaiseOutOfMemory();
  }
}

// Asks the system to back a block of size bytes with huge pages (2 MiB),
// when it is large enough to gain: one page fault per 2 MiB instead of per
// 4 KiB, and far fewer misses in the address translation of scattered
// accesses. Call it before the block is touched. POSIX advises the block's
// pages from end to end; Windows gives huge pages to no block afterwards,
// so there it does nothing. A request the system refuses changes nothing.
// Builds with ZO_HUGE_PAGES off (4 KiB pages, which the benchmark times
// cold beside huge ones) leave it doing nothing.
void AdviseHugePages(void* block, std::size_t size);

// Gives the whole pages inside a block of size bytes back to the system, for
// a block whose first part is done with while the rest is still in use: the
// block stays valid, but those pages hold nothing a caller may read again
// (zeros on POSIX, anything on Windows). A request the system refuses
// changes nothing but the memory held.
void DiscardPages(void* block, std::size_t size);

// For a block done with from its start on, a step at a time: gives back
// its pages before end that earlier calls did not, in whole steps of step
// bytes (a power of two) aligned in memory, so that a huge page goes back
// whole or not at all. given is the count of bytes from block's start that
// may hold nothing since (0 at first), and moves on; 0 as step does nothing.
inline void DiscardPagesBefore(std::uint8_t* block, std::size_t end, std::size_t step,
                               std::size_t& given) {
  if (step == 0) return;
  const auto base = reinterpret_cast<std::uintptr_t>(block);
  const std::uintptr_t from = given == 0 ? (base + step - 1) & ~(step - 1) : base + given;
  const std::uintptr_t to = (base + end) & ~(step - 1);
  if (to <= from) return;
  DiscardPages(reinterpret_cast<void*>(from), to - from);
  given = to - base;
}

// Lets the system take back the whole pages inside a block of size bytes
// whenever it needs memory, while the block stays valid and is kept for
// more work: pages written again before the system takes them cost no
// fault; pages it took read as anything (zeros on POSIX). For buffers
// kept from one piece of work to the next. Where the system has no such
// advice it does nothing.
void OfferPages(void* block, std::size_t size);

// A block of size bytes in whole pages of its own, taken from the system
// rather than the heap, zero-filled; null when the system has none. Giving
// it back leaves the heap as it was: a heap may take a block it gave back
// as the size to serve from itself from then on, where it grows blocks by
// copying instead of by remapping, and so needs more address space for the
// same work.
void* AllocatePages(std::size_t size);
// Gives back a block AllocatePages returned, of the size asked for.
void FreePages(void* block, std::size_t size);

// Owns a block of AllocatePages.
class TPageBlock {
 public:
  TPageBlock() = default;
  explicit TPageBlock(std::size_t size) : FBlock(AllocatePages(size)), FSize(size) {}
  ~TPageBlock() { Reset(); }
  TPageBlock(const TPageBlock&) = delete;
  TPageBlock& operator=(const TPageBlock&) = delete;

  std::uint8_t* Get() const { return static_cast<std::uint8_t*>(FBlock); }
  explicit operator bool() const { return FBlock != nullptr; }
  void Reset() {
    if (FBlock != nullptr) FreePages(FBlock, FSize);
    FBlock = nullptr;
  }

 private:
  void* FBlock = nullptr;
  std::size_t FSize = 0;
};

}  // namespace zoimage
