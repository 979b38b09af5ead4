// Helpers for tests that meet the operating system: a fresh temporary folder,
// running a built program with its output captured, whole-file reads and
// writes, links, pipes, the environment. The platform's half lives in
// SupportPosix.cpp or SupportWin32.cpp.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "runtime/Files.h"

using namespace zoimage;

// A fresh folder for one test, removed with all it holds.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& Path() const { return FPath; }
  // The path of name inside the folder.
  std::string File(const std::string& name) const { return FPath + "/" + name; }

 private:
  std::string FPath;
};

// Status: the exit status, or 128 + the signal number when the program was
// killed; -1 when it could not be started at all.
struct TRunResult {
  int Status;
  std::string Out, Err;
};

// Runs exe with args (argv[0] is exe), in cwd when given, with its memory
// limited to memoryLimit bytes when that is not 0 (the address space on
// POSIX, the committed memory of a job on Windows). Standard input is the
// null device; standard output and error are captured apart.
TRunResult RunTool(const std::string& exe, const std::vector<std::string>& args,
                   const std::string& cwd = "", std::uint64_t memoryLimit = 0);

// Whether RunTool's memory limit holds here; when not, the reason. Wine does
// not enforce a job's memory limit.
bool MemoryLimitsWork(std::string* reason = nullptr);

// The whole file as bytes; empty when it cannot be read.
std::string ReadFile(const std::string& path);
// Replaces the file with bytes; false when it cannot be written.
bool WriteFile(const std::string& path, const std::string& bytes);
// True when something (a file, folder or link, even a dangling one) has this name.
bool Exists(const std::string& path);

// Gives target a second name: a symbolic link where the system lets us make
// one, a hard link otherwise (Windows grants symbolic links by privilege).
bool MakeLink(const std::string& target, const std::string& link);

// Sets an environment variable, or removes it when value is nullptr.
void SetEnvironment(const char* name, const char* value);

std::string CurrentDirectory();
bool ChangeDirectory(const std::string& path);

// The device that takes and gives nothing: /dev/null, NUL.
const char* NullDevice();

// Both ends of an anonymous pipe, as stream handles; false when refused.
bool MakePipe(TFileHandle& readEnd, TFileHandle& writeEnd);

// A name that hands bytes to the first reader that opens it, then ends: a
// FIFO on POSIX, a named pipe on Windows. Input of no known size.
class TFeedingPipe {
 public:
  explicit TFeedingPipe(std::string bytes);
  ~TFeedingPipe();
  TFeedingPipe(const TFeedingPipe&) = delete;
  TFeedingPipe& operator=(const TFeedingPipe&) = delete;

  const std::string& Path() const { return FPath; }

 private:
  struct TState;
  std::string FPath;
  std::unique_ptr<TState> FState;
};

// A name to create an output under whose writes all fail: /dev/full on
// POSIX; on Windows a pipe whose reader goes away once a writer opens it.
class TRefusingOutput {
 public:
  TRefusingOutput();
  ~TRefusingOutput();
  TRefusingOutput(const TRefusingOutput&) = delete;
  TRefusingOutput& operator=(const TRefusingOutput&) = delete;

  // False (and why) when this system has nothing of the kind.
  bool Available(std::string* reason = nullptr) const;
  const std::string& Path() const { return FPath; }
  // For a writer in this process: returns once writes into Path fail.
  void WaitUntilRefusing();

 private:
  struct TState;
  std::string FPath;
  std::unique_ptr<TState> FState;
};
