// The process services of the platform layer (posix/, win32/, wasm/) that the
// program's start-up, the failure report and the failure objects rest on.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zoimage {

// Whether the report can name code: WebAssembly has no addresses to print,
// so its report leaves out the address lines.
#if defined(__EMSCRIPTEN__)
inline constexpr bool HasCodeAddresses = false;
#else
inline constexpr bool HasCodeAddresses = true;
#endif

// Prepares the process before any module starts: the argument vector
// (from argv, or from the platform's own command line), the floating-point
// set-up and the conversion of faults into failures.
void PrepareProcess(int argc, char** argv);

// Writes all of data to standard output, unbuffered, as far as the system
// takes it.
void WriteStandardOutput(const char* data, std::size_t size);

// A code address as an offset into the program's module, so that the numbers
// stay the same from run to run.
std::uint32_t CodeOffset(const void* address);

// The return addresses of the calls active above the frame that `raise`
// returns into, innermost first, as code offsets; at most max of them. The
// result is their number.
int CaptureCallers(const void* raise, std::uint32_t* offsets, int max);

}  // namespace zoimage
