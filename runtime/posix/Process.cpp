// Process services on POSIX: arguments from argv, SIGPIPE ignored, an output
// removed when SIGINT, SIGTERM or SIGHUP ends the run, standard output by
// write(2), return addresses by backtrace(3).
#include <dlfcn.h>
#include <execinfo.h>
#include <signal.h>
#include <unistd.h>

#include "runtime/Arguments.h"
#include "runtime/Files.h"
#include "runtime/Pieces.h"
#include "runtime/Platform.h"
#include "runtime/posix/Signals.h"

namespace zoimage {

namespace {

// The first backtrace() loads the unwinder; do it at start-up, not while
// memory may already be short.
const int BacktracePrimed = [] {
  void* frame[1];
  return backtrace(frame, 1);
}();

}  // namespace

void PrepareProcess(int argc, char** argv) {
  SetArguments(argc, argv);
  // A write into a pipe whose reader has gone fails with EPIPE like any
  // failed write, so that the failure reaches the report and the exit
  // status is 217 rather than a death by signal.
  ::signal(SIGPIPE, SIG_IGN);
  InstallOutputRemoval();
}

void WriteStandardOutput(const char* data, std::size_t size) {
  ForEachPiece(static_cast<std::int64_t>(size), [&](std::int64_t at, std::int32_t count) {
    (void)FileWrite(STDOUT_FILENO, data + at, count);
  });
}

std::uint32_t CodeOffset(const void* address) {
  Dl_info info;
  std::uintptr_t a = reinterpret_cast<std::uintptr_t>(address);
  if (dladdr(address, &info) != 0 && info.dli_fbase != nullptr) {
    a -= reinterpret_cast<std::uintptr_t>(info.dli_fbase);
  }
  return static_cast<std::uint32_t>(a);
}

__attribute__((noinline)) int CaptureCallers(const void* raise, std::uint32_t* offsets, int max) {
  (void)BacktracePrimed;
  // Room for the unwinder's own frames, this function's and its caller's,
  // then the ones wanted.
  constexpr int Spare = 5;
  constexpr int Most = 64;
  void* frames[Spare + 1 + Most];
  if (max > Most) max = Most;
  const int n = backtrace(frames, Spare + 1 + max);
  int first = 0;  // where the raise address stands among the frames
  while (first < n && first <= Spare && frames[first] != raise) ++first;
  if (first >= n || frames[first] != raise) first = 2;  // not found: this one and its caller
  int count = 0;
  for (int i = first + 1; i < n && count < max; ++i) offsets[count++] = CodeOffset(frames[i]);
  return count;
}

}  // namespace zoimage
