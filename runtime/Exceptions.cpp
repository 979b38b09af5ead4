#include "runtime/Exceptions.h"

#include <cstdarg>
#include <cstdio>
#include <utility>

#include "runtime/Platform.h"

namespace zoimage {

const char* const SFOpenError = "Unable to open file \"%s\"";
const char* const SFCreateError = "Unable to create file \"%s\"";
const char* const SReadError = "Stream read error";
const char* const SWriteError = "Stream write error";
const char* const SOutOfMemory = "Out of memory";
const char* const SInvalidOp = "Invalid floating point operation";
const char* const SAssignError = "Cannot assign a %s to a %s.";

// Not inlined, so that its return address is in the code that raised: that is
// the raise address, and the frames above it are the return addresses.
// WebAssembly has neither, and they stay 0.
__attribute__((noinline)) Exception::Exception(std::string message) : FMessage(std::move(message)) {
  if constexpr (HasCodeAddresses) {
    const void* const raise = __builtin_return_address(0);
    FRaiseAddress = CodeOffset(raise);
    FFrameCount = CaptureCallers(raise, FFrames, MaxFrames);
  }
}

std::string FormatText(const char* format, ...) {
  char small[256];
  va_list args;
  va_start(args, format);
  va_list again;
  // The first vsnprintf uses up args, so a second pass needs its own copy.
  va_copy(again, args);
  const int n = std::vsnprintf(small, sizeof small, format, args);
  va_end(args);
  std::string result;
  if (n < 0) {
    va_end(again);
    return result;
  }
  // n leaves out the terminator: 255 characters still fit in small, 256 need the second pass.
  if (static_cast<std::size_t>(n) < sizeof small) {
    result.assign(small, static_cast<std::size_t>(n));
  } else {
    result.resize(static_cast<std::size_t>(n));
    // The extra one lets the terminator land on the string's own closing null.
    std::vsnprintf(result.data(), result.size() + 1, format, again);
  }
  va_end(again);
  return result;
}

void RaiseOutOfMemory() { throw EOutOfMemory(SOutOfMemory); }

void RaiseInvalidOp() { throw EInvalidOp(SInvalidOp); }

}  // namespace zoimage
