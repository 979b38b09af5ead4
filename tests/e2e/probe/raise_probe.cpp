// A small program on RunProgram that fails on request, for tests of the
// failure report, the exit status and the order of module steps.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>

#include "runtime/Arguments.h"
#include "runtime/Exceptions.h"
#include "runtime/Program.h"
#include "runtime/Streams.h"

using namespace zoimage;

// Thrown as a failure that is not an Exception.
class TForeign {
 public:
  int Code = 1;
};

namespace {

char* volatile Kept = nullptr;
int* volatile Target = nullptr;

// Appends a line to the file named by ZO_PROBE_LOG, when set.
void Log(const char* line) {
  const char* path = std::getenv("ZO_PROBE_LOG");
  if (path == nullptr) return;
  if (FILE* f = std::fopen(path, "ab")) {
    std::fprintf(f, "%s\n", line);
    std::fclose(f);
  }
}

// ZO_PROBE_FAIL_START=<module name> makes that module's start-up fail.
void Start(const char* name, const char* line) {
  Log(line);
  const char* failing = std::getenv("ZO_PROBE_FAIL_START");
  if (failing != nullptr && std::strcmp(failing, name) == 0) {
    throw EFOpenError(FormatText(SFOpenError, name));
  }
}

void StartA() { Start("A", "start A"); }
void StopA() { Log("stop A"); }
void StartB() { Start("B", "start B"); }
void StopB() { Log("stop B"); }

__attribute__((noinline)) void Innermost(int depth) {
  if (depth == 0) throw EReadError(SReadError);
  Innermost(depth - 1);
  __asm__ volatile("");  // keeps the recursion from becoming a loop
}

__attribute__((noinline)) void Middle() {
  Innermost(24);  // more calls than a report records
  __asm__ volatile("");
}

void Body() {
  const std::string mode = ArgumentAt(1);
  if (mode == "raise") throw EFOpenError(FormatText(SFOpenError, ""));
  if (mode == "badalloc") throw std::bad_alloc();
  if (mode == "foreign") throw TForeign();
  if (mode == "standard") throw std::runtime_error("not ours");
  if (mode == "deep") Middle();
  // A second process asking for a file: "create <path>".
  if (mode == "create") TFileStream(ArgumentAt(2), fmCreate);
  // Arguments 1 to 8 as this process received them, one per line in <>.
  if (mode == "args") {
    for (std::int32_t i = 1; i <= 8; ++i) {
      std::string line = "<";
      line += ArgumentAt(i);
      line += '>';
      Log(line.c_str());
    }
  }
  if (mode == "fault") *Target = 1;
  if (mode == "hugealloc") {
    // A real allocation failure, raised by operator new.
    volatile std::size_t size = std::size_t(1) << 62;
    Kept = new char[size];
  }
}

}  // namespace

int main(int argc, char** argv) {
  return RunProgram(argc, argv, {{"A", StartA, StopA}, {"B", StartB, StopB}}, Body);
}
