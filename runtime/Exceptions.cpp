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

// Not inlined: frame 0 of the capture must be this constructor, so that the
// next frame is the code that raised.
__attribute__((noinline)) Exception::Exception(std::string message) : FMessage(std::move(message)) {
  (void)BacktracePrimed;
  // This constructor, the raise address, then the return addresses.
  void* frames[2 + MaxFrames];
  const int n = backtrace(frames, 2 + MaxFrames);
  if (n >= 2) FRaiseAddress = ModuleOffset(frames[1]);
  for (int i = 2; i < n; ++i) FFrames[FFrameCount++] = ModuleOffset(frames[i]);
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
