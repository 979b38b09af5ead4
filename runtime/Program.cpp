#include "runtime/Program.h"

#include <cxxabi.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <new>
#include <typeinfo>

#include "runtime/Exceptions.h"
#include "runtime/Platform.h"

namespace zoimage {

namespace {

// What operator new throws when memory runs out: still a std::bad_alloc for
// the library, but carrying the EOutOfMemory (and where it was raised) that
// the report prints. Its message fits the string's inline buffer, so making
// it allocates nothing.
class TAllocationFailure : public std::bad_alloc {
 public:
  EOutOfMemory Failure{SOutOfMemory};
};

[[noreturn]] void OnAllocationFailure() { throw TAllocationFailure(); }

// The report goes out through a fixed buffer: no allocation while memory may
// be short, and few system calls.
class TReportWriter {
 public:
  ~TReportWriter() { Flush(); }

  void Text(const char* s) { Text(s, std::strlen(s)); }
  void Text(const char* s, std::size_t n) {
    while (n > 0) {
      if (FLength == sizeof FBuffer) Flush();
      std::size_t take = sizeof FBuffer - FLength;
      if (take > n) take = n;
      std::memcpy(FBuffer + FLength, s, take);
      FLength += take;
      s += take;
      n -= take;
    }
  }
  void Hex8(std::uint32_t value) {
    char digits[8];
    for (int i = 7; i >= 0; --i) {
      digits[i] = "0123456789ABCDEF"[value & 0xF];
      value >>= 4;
    }
    Text(digits, 8);
  }
  void EndLine() { Text("\r\n", 2); }

 private:
  void Flush() {
    WriteStandardOutput(FBuffer, FLength);
    FLength = 0;
  }

  char FBuffer[4096];
  std::size_t FLength = 0;
};

void BacktraceLine(TReportWriter& out, std::uint32_t address) {
  out.Text("  $");
  out.Hex8(address);
  out.EndLine();
}

// className == nullptr: the object is an Exception and `failure` is it;
// otherwise `failure` only carries the addresses.
void ReportUnhandledException(const Exception& failure, const char* foreignClassName) {
  std::fflush(stdout);
  TReportWriter out;
  out.Text("An unhandled exception occurred at $");
  out.Hex8(failure.RaiseAddress());
  out.Text(" :");
  out.EndLine();
  if (foreignClassName == nullptr) {
    out.Text(failure.ClassName());
    out.Text(" : ");
    out.Text(failure.Message().data(), failure.Message().size());
  } else {
    out.Text("Exception object ");
    out.Text(foreignClassName);
    out.Text(" is not of class Exception.");
  }
  out.EndLine();
  if (HasCodeAddresses) {
    BacktraceLine(out, failure.RaiseAddress());
    for (int i = 0; i < failure.FrameCount(); ++i) BacktraceLine(out, failure.Frame(i));
  }
  out.EndLine();
}

// Reports the failure being handled. Call only inside a catch block.
void ReportCurrentException() {
  try {
    throw;
  } catch (const Exception& e) {
    ReportUnhandledException(e, nullptr);
  } catch (const TAllocationFailure& e) {
    ReportUnhandledException(e.Failure, nullptr);
  } catch (const std::bad_alloc&) {
    // Raised without our handler: the addresses are those of the report.
    const EOutOfMemory failure(SOutOfMemory);
    ReportUnhandledException(failure, nullptr);
  } catch (...) {
    const Exception here{std::string()};
    const std::type_info* type = abi::__cxa_current_exception_type();
    const char* mangled = type != nullptr ? type->name() : "?";
    int status = 0;
    char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
    ReportUnhandledException(here, status == 0 && demangled != nullptr ? demangled : mangled);
    std::free(demangled);
  }
}

}  // namespace

int RunProgram(int argc, char** argv, std::initializer_list<TModule> modules, void (*body)()) {
  std::set_new_handler(&OnAllocationFailure);
  const TModule* const module = modules.begin();
  std::size_t started = 0;
  int status = 0;
  try {
    PrepareProcess(argc, argv);
    for (; started < modules.size(); ++started) {
      if (module[started].Startup != nullptr) module[started].Startup();
    }
    if (body != nullptr) body();
  } catch (...) {
    ReportCurrentException();
    status = ExitStatusFailure;
  }
  // Only the first failure is reported; later shutdowns still run.
  while (started > 0) {
    --started;
    try {
      if (module[started].Shutdown != nullptr) module[started].Shutdown();
    } catch (...) {
      if (status == 0) {
        ReportCurrentException();
        status = ExitStatusFailure;
      }
    }
  }
  std::cout.flush();
  std::fflush(stdout);
  return status;
}

}  // namespace zoimage
