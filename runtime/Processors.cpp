#include "runtime/Processors.h"

#include <atomic>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace zoimage {

void RunParallel(std::int32_t count, std::int32_t threads,
                 const std::function<void(std::int32_t)>& task) {
  if (count <= 0) return;
  if (threads > count) threads = count;
  std::atomic<std::int32_t> next{0};
  std::atomic<bool> failed{false};
  std::exception_ptr failure;
  std::mutex failureLock;
  auto work = [&] {
    for (;;) {
      if (failed.load(std::memory_order_relaxed)) return;
      const std::int32_t i = next.fetch_add(1, std::memory_order_relaxed);
      if (i >= count) return;
      try {
        task(i);
      } catch (...) {
        const std::lock_guard<std::mutex> guard(failureLock);
        if (!failure) failure = std::current_exception();
        failed.store(true, std::memory_order_relaxed);
      }
    }
  };
  std::vector<std::thread> helpers;
  if (threads > 1) {
    try {
      helpers.reserve(static_cast<std::size_t>(threads - 1));
      for (std::int32_t t = 1; t < threads; ++t) helpers.emplace_back(work);
    } catch (...) {
      // Fewer threads: the ones running take the rest.
    }
  }
  work();
  for (std::thread& t : helpers) t.join();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace zoimage
