// Process services on Windows: arguments from GetCommandLineW, standard output
// by WriteFile, return addresses by RtlCaptureStackBackTrace.
#include <windows.h>

#include <string>
#include <vector>

#include "runtime/Arguments.h"
#include "runtime/CommandLine.h"
#include "runtime/Files.h"
#include "runtime/Pieces.h"
#include "runtime/Platform.h"
#include "runtime/win32/Text.h"

namespace zoimage {

// The MinGW start-up code would expand wildcards in its own argument vector;
// the program reads the command line itself, and takes words as they stand.
extern "C" {
int _dowildcard = 0;
}

namespace {

// The argument texts, alive for the whole process, and their vector.
std::vector<std::string> ArgumentTexts;
std::vector<char*> ArgumentPointers;

std::string ModulePath() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) return std::string();
    if (n < path.size()) {
      path.resize(n);
      return ToUtf8(path);
    }
    path.resize(path.size() * 2);
  }
}

// A fault the program cannot turn into a failure ends it without a word:
// no crash dialog, no debugger, nothing on standard output or error.
LONG WINAPI EndQuietly(EXCEPTION_POINTERS*) { return EXCEPTION_EXECUTE_HANDLER; }

// The program's own module: the code whose addresses the report prints.
struct TModuleRange {
  std::uintptr_t Base = 0, End = 0;
  TModuleRange() {
    const auto* base = reinterpret_cast<const std::uint8_t*>(::GetModuleHandleW(nullptr));
    if (base == nullptr) return;
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
    Base = reinterpret_cast<std::uintptr_t>(base);
    End = Base + nt->OptionalHeader.SizeOfImage;
  }
  bool Holds(const void* address) const {
    const auto a = reinterpret_cast<std::uintptr_t>(address);
    return a >= Base && a < End;
  }
};

const TModuleRange& ProgramModule() {
  static const TModuleRange range;
  return range;
}

}  // namespace

void PrepareProcess(int argc, char** argv) {
  (void)argc;
  (void)argv;
  ::SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
  ::SetUnhandledExceptionFilter(&EndQuietly);
  (void)ProgramModule();

  ArgumentTexts = SplitCommandLine(ToUtf8(::GetCommandLineW()));
  ArgumentTexts[0] = ModulePath();
  ArgumentPointers.clear();
  for (std::string& text : ArgumentTexts) ArgumentPointers.push_back(text.data());
  ArgumentPointers.push_back(nullptr);
  SetArguments(static_cast<int>(ArgumentTexts.size()), ArgumentPointers.data());
}

void WriteStandardOutput(const char* data, std::size_t size) {
  const HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
  if (out == nullptr || out == INVALID_HANDLE_VALUE) return;
  ForEachPiece(static_cast<std::int64_t>(size), [&](std::int64_t at, std::int32_t count) {
    (void)FileWrite(reinterpret_cast<TFileHandle>(out), data + at, count);
  });
}

std::uint32_t CodeOffset(const void* address) {
  const TModuleRange& module = ProgramModule();
  std::uintptr_t a = reinterpret_cast<std::uintptr_t>(address);
  if (module.Holds(address)) a -= module.Base;
  return static_cast<std::uint32_t>(a);
}

__attribute__((noinline)) int CaptureCallers(const void* raise, std::uint32_t* offsets, int max) {
  // Room for this function's frame and its caller's, then the ones wanted.
  constexpr int Spare = 3;
  constexpr int Most = 64;
  void* frames[Spare + 1 + Most];
  if (max > Most) max = Most;
  const int n = ::RtlCaptureStackBackTrace(0, static_cast<DWORD>(Spare + 1 + max), frames, nullptr);
  int first = 0;  // where the raise address stands among the frames
  while (first < n && first <= Spare && frames[first] != raise) ++first;
  if (first >= n || frames[first] != raise) first = 1;  // not found: this one and its caller
  const TModuleRange& module = ProgramModule();
  int count = 0;
  // Frames of system libraries and the thread's start are not the program's.
  for (int i = first + 1; i < n && count < max && module.Holds(frames[i]); ++i) {
    offsets[count++] = CodeOffset(frames[i]);
  }
  return count;
}

}  // namespace zoimage
