// Process services in WebAssembly: arguments from argv and standard output
// by write(2), as on POSIX; the module has no code addresses a report could
// print, so none are captured.
#include <unistd.h>

#include "runtime/Arguments.h"
#include "runtime/Files.h"
#include "runtime/Pieces.h"
#include "runtime/Platform.h"

namespace zoimage {

void PrepareProcess(int argc, char** argv) { SetArguments(argc, argv); }

void WriteStandardOutput(const char* data, std::size_t size) {
  ForEachPiece(static_cast<std::int64_t>(size), [&](std::int64_t at, std::int32_t count) {
    (void)FileWrite(STDOUT_FILENO, data + at, count);
  });
}

std::uint32_t CodeOffset(const void* address) {
  return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(address));
}

int CaptureCallers(const void*, std::uint32_t*, int) { return 0; }

}  // namespace zoimage
