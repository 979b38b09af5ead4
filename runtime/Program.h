// Start-up, the failure report and the exit status of a program.
#pragma once

#include <cstdint>
#include <initializer_list>

namespace zoimage {

// A module's start-up and shutdown steps, run in list order and in reverse.
struct TModule {
  const char* Name;
  void (*Startup)();
  void (*Shutdown)();
};

// Runs the program: arguments, every module's start-up, body, then the
// shutdown of the modules whose start-up ran. A failure that reaches the top
// is reported on standard output and the exit status is 217; otherwise 0.
int RunProgram(int argc, char** argv, std::initializer_list<TModule> modules, void (*body)());

constexpr int ExitStatusFailure = 217;

}  // namespace zoimage
