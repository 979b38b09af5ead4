#include "runtime/Exceptions.h"

#include <dlfcn.h>
#include <execinfo.h>

#include <cstdarg>
#include <cstdio>
#include <utility>

const char* const SFOpenError = "Unable to open file \"%s\"";
const char* const SFCreateError = "Unable to create file \"%s\"";
const char* const SReadError = "Stream read error";
const char* const SWriteError = "Stream write error";
const char* const SOutOfMemory = "Out of memory";
const char* const SInvalidOp = "Invalid floating point operation";
const char* const SAssignError = "Cannot assign a %s to a %s.";

namespace {

// The first backtrace() loads the unwinder; do it at start-up, not while
// memory may already be short.
const int BacktracePrimed = [] {
  void* frame[1];
  return backtrace(frame, 1);
}();

// A code address as an offset into the module that holds it, so that the
// numbers stay the same from run to run.
std::uint32_t ModuleOffset(void* address) {
  Dl_info info;
  std::uintptr_t a = reinterpret_cast<std::uintptr_t>(address);
  if (dladdr(address, &info) != 0 && info.dli_fbase != nullptr) {
    a -= reinterpret_cast<std::uintptr_t>(info.dli_fbase);
  }
  return static_cast<std::uint32_t>(a);
}

}  // namespace

// Not inlined, so that its return address is in the code that raised: that is
// the raise address, and the frames above it are the return addresses.
__attribute__((noinline)) Exception::Exception(std::string message) : FMessage(std::move(message)) {
  (void)BacktracePrimed;
  void* const raise = __builtin_return_address(0);
  // Room for the unwinder's own frames and this constructor's, then ours.
  constexpr int Spare = 4;
  void* frames[Spare + 1 + MaxFrames];
  const int n = backtrace(frames, Spare + 1 + MaxFrames);
  int first = 0;  // where the raise address stands among the frames
  while (first < n && first <= Spare && frames[first] != raise) ++first;
  if (first >= n || frames[first] != raise)
    first = 1;  // not found: only this constructor before it
  FRaiseAddress = ModuleOffset(raise);
  for (int i = first + 1; i < n && FFrameCount < MaxFrames; ++i) {
    FFrames[FFrameCount++] = ModuleOffset(frames[i]);
  }
}

std::string FormatMessage(const char* format, ...) {
  char small[256];
  va_list args;
  va_start(args, format);
  va_list again;
  va_copy(again, args);
  const int n = std::vsnprintf(small, sizeof small, format, args);
  va_end(args);
  std::string result;
  if (n < 0) {
    va_end(again);
    return result;
  }
  if (static_cast<std::size_t>(n) < sizeof small) {
    result.assign(small, static_cast<std::size_t>(n));
  } else {
    result.resize(static_cast<std::size_t>(n));
    std::vsnprintf(result.data(), result.size() + 1, format, again);
  }
  va_end(again);
  return result;
}

void RaiseOutOfMemory() { throw EOutOfMemory(SOutOfMemory); }

void RaiseInvalidOp() { throw EInvalidOp(SInvalidOp); }
