/*
 * Runs the raise probe as a child process and holds its exit status, its standard output and its
 * log of module steps against what each mode should give. Reports go through CheckReport, which
 * cuts the text with CrLfLines, checks its fixed parts and hands back the backtrace lines for a
 * test to count or compare. The module tests steer the probe through environment variables of this
 * process, so these must be reset before another probe starts.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "support/Sanitizers.h"
#include "support/Support.h"

// The sanitizer's operator new aborts instead of failing.
#define ZO_NEW_CAN_FAIL (!ZO_TEST_SANITIZED)

namespace {

// Eight upper-case hexadecimal digits.
bool IsHex8(const std::string& s) {
  // The length has to be tested too: find_first_not_of also gives npos for an empty or a shorter
  // string of digits.
  return s.size() == 8 && s.find_first_not_of("0123456789ABCDEF") == std::string::npos;
}

// The lines of a report, each of which must end with CR LF.
std::vector<std::string> CrLfLines(const std::string& text) {
  std::vector<std::string> lines;
  // "a\r\n\r\n" gives "a" and "": the closing empty line counts as a line, but nothing is added
  // after the last CR LF.
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find("\r\n", start);
    if (end == std::string::npos) {
      ADD_FAILURE() << "unterminated line: " << text.substr(start);
      break;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 2;
  }
  return lines;
}

// Checks the shape of a failure report and returns its backtrace lines.
std::vector<std::string> CheckReport(const std::string& out, const std::string& failureLine) {
  const std::vector<std::string> lines = CrLfLines(out);
  // Header, failure line, raise address and closing empty line are the least a report has; the
  // indexing below relies on them.
  if (lines.size() < 4) {
    ADD_FAILURE() << "report too short:\n" << out;
    return {};
  }
  const std::string head = "An unhandled exception occurred at $";
  // Left empty when the header differs, so that IsHex8 fails below and substr is not asked for a
  // position past the end.
  const std::string raiseAddress =
      lines[0].substr(0, head.size()) == head ? lines[0].substr(head.size(), 8) : std::string();
  EXPECT_TRUE(IsHex8(raiseAddress) && lines[0] == head + raiseAddress + " :") << lines[0];
  EXPECT_EQ(lines[1], failureLine);
  EXPECT_EQ(lines[2], "  $" + raiseAddress) << "the first backtrace line is the raise address";
  // From the raise address up to, but without, the closing empty line.
  std::vector<std::string> frames(lines.begin() + 2, lines.end() - 1);
  EXPECT_LE(frames.size(), 17u);
  for (const std::string& f : frames) {
    // The prefix is compared first: substr(3) would throw on a line shorter than three characters.
    EXPECT_TRUE(f.substr(0, 3) == "  $" && IsHex8(f.substr(3))) << f;
  }
  EXPECT_EQ(lines.back(), "") << "the report ends with an empty line";
  return frames;
}

struct TFailingMode {
  const char* Mode;
  const char* FailureLine;
  // Set where the failure has to come from operator new itself; "badalloc" throws its own
  // exception and runs under the sanitizer too.
  bool NeedsFailingNew;
};

const TFailingMode FailingModes[] = {
    {"raise", "EFOpenError : Unable to open file \"\"", false},
    {"badalloc", "EOutOfMemory : Out of memory", false},
    {"hugealloc", "EOutOfMemory : Out of memory", true},
    {"foreign", "Exception object TForeign is not of class Exception.", false},
    // A standard failure that is none of ours.
    {"standard", "Exception object std::runtime_error is not of class Exception.", false},
    {"deep", "EReadError : Stream read error", false},
};

TEST(FailureReport, IsPrintedOnStandardOutputWithStatus217) {
  for (const TFailingMode& c : FailingModes) {
    SCOPED_TRACE(c.Mode);
    if (c.NeedsFailingNew && !ZO_NEW_CAN_FAIL) continue;
    const TRunResult r = RunTool(ZO_RAISE_PROBE, {c.Mode});
    EXPECT_EQ(r.Status, 217);
    EXPECT_EQ(r.Err, "");
    CheckReport(r.Out, c.FailureLine);
  }
}

TEST(FailureReport, RecordsTheCallsActiveAtTheRaiseAndIsTheSameEveryRun) {
  const TRunResult shallow = RunTool(ZO_RAISE_PROBE, {"raise"});
  const TRunResult deep = RunTool(ZO_RAISE_PROBE, {"deep"});
  const std::vector<std::string> shallowFrames =
      CheckReport(shallow.Out, "EFOpenError : Unable to open file \"\"");
  const std::vector<std::string> deepFrames =
      CheckReport(deep.Out, "EReadError : Stream read error");
  EXPECT_GT(shallowFrames.size(), 1u) << "no return addresses recorded";
  // The probe's recursion is 25 calls deep, more than the 16 recorded, so the limit is reached
  // exactly.
  EXPECT_EQ(deepFrames.size(), 17u) << "the raise address and 16 return addresses";
  EXPECT_EQ(RunTool(ZO_RAISE_PROBE, {"deep"}).Out, deep.Out) << "addresses differ between runs";
}

TEST(FailureReport, SuccessPrintsNothingAndExitsWithZero) {
  // "ok" matches none of the probe's modes, so its body returns without doing anything.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"ok"}, std::vector<std::string>{}}) {
    const TRunResult r = RunTool(ZO_RAISE_PROBE, args);
    EXPECT_EQ(r.Status, 0);
    EXPECT_EQ(r.Out, "");
    EXPECT_EQ(r.Err, "");
  }
}

TEST(ModuleSteps, ShutdownsRunInReverseForTheModulesThatStarted) {
  const struct {
    const char* Mode;
    const char* FailingStart;  // module whose start-up fails, or nullptr
    int Status;
    const char* Log;
  } cases[] = {
      {"ok", nullptr, 0, "start A\nstart B\nstop B\nstop A\n"},
      {"raise", nullptr, 217, "start A\nstart B\nstop B\nstop A\n"},
      {"ok", "B", 217, "start A\nstart B\nstop A\n"},
      {"ok", "A", 217, "start A\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.Mode) + (c.FailingStart ? " failing start " : "") +
                 (c.FailingStart ? c.FailingStart : ""));
    // The probe appends to its log, so each case needs a fresh folder to see the lines of its own
    // run alone.
    TempDir dir;
    const std::string log = dir.File("log");
    SetEnvironment("ZO_PROBE_LOG", log.c_str());
    if (c.FailingStart != nullptr) SetEnvironment("ZO_PROBE_FAIL_START", c.FailingStart);
    const TRunResult r = RunTool(ZO_RAISE_PROBE, {c.Mode});
    // Reset before the checks, because later probes would inherit both values from this process.
    SetEnvironment("ZO_PROBE_LOG", nullptr);
    SetEnvironment("ZO_PROBE_FAIL_START", nullptr);
    EXPECT_EQ(r.Status, c.Status);
    EXPECT_EQ(ReadFile(log), c.Log);
    if (c.FailingStart != nullptr) {
      CheckReport(r.Out,
                  std::string("EFOpenError : Unable to open file \"") + c.FailingStart + "\"");
    }
  }
}

}  // namespace
