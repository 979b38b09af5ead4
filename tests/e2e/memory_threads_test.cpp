// file2png under an address-space limit on one processor and on more: the
// engine that spreads the compression over threads needs more memory than
// zlib alone, and where it cannot have it, zlib writes the same bytes, so a
// run that fits on one processor fits on every count of them.
#include <gtest/gtest.h>

#if defined(__linux__)
#include <sched.h>
#endif

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "support/Report.h"
#include "support/Sanitizers.h"
#include "support/Support.h"

// The sanitizers reserve terabytes of shadow memory, so a limit on the
// address space stops the sanitized programs before they start.
#define ZO_ADDRESS_LIMITS_WORK (!ZO_TEST_SANITIZED)

namespace {

const std::string File2png = ZO_FILE2PNG;
const std::string Png2file = ZO_PNG2FILE;
const std::string Grey2file = ZO_GREY2FILE;
const std::string DecodeProbe = ZO_DECODE_PROBE;

constexpr std::uint64_t MiB = std::uint64_t{1} << 20;

#if defined(__linux__)

// The processors a child started from this thread may use: the first count
// of this thread's own, until the object goes.
class TProcessors {
 public:
  explicit TProcessors(int count) {
    sched_getaffinity(0, sizeof FSaved, &FSaved);
    cpu_set_t fewer;
    CPU_ZERO(&fewer);
    for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < count; ++cpu) {
      if (CPU_ISSET(cpu, &FSaved)) {
        CPU_SET(cpu, &fewer);
        ++taken;
      }
    }
    sched_setaffinity(0, sizeof fewer, &fewer);
  }
  ~TProcessors() { sched_setaffinity(0, sizeof FSaved, &FSaved); }
  TProcessors(const TProcessors&) = delete;
  TProcessors& operator=(const TProcessors&) = delete;

  static int Available() {
    cpu_set_t set;
    return sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
  }

 private:
  cpu_set_t FSaved;
};

// Address-space limits from First, Before apart until one processor
// succeeds, then After apart up to Span above that least limit.
struct TLimitSweep {
  std::uint64_t First, Before, After, Span;
};

// At every limit of sweep where run on one processor succeeds, it succeeds
// on each of counts too, and output holds what one processor wrote.
void ExpectMoreProcessorsSucceed(const TLimitSweep& sweep, const std::vector<int>& counts,
                                 const std::function<TRunResult(int, std::uint64_t)>& run,
                                 const std::string& output, const std::string& expected) {
  std::uint64_t least = 0;
  for (std::uint64_t limit = sweep.First; limit <= 256 * MiB;
       limit += least == 0 ? sweep.Before : sweep.After) {
    if (least != 0 && limit > least + sweep.Span) break;
    if (run(1, limit).Status != 0) continue;
    if (least == 0) least = limit;
    for (int processors : counts) {
      SCOPED_TRACE(std::to_string(processors) + " processors, " + std::to_string(limit / MiB) +
                   " MiB");
      const TRunResult r = run(processors, limit);
      ASSERT_EQ(r.Status, 0) << r.Out;
      EXPECT_TRUE(ReadFile(output) == expected);
    }
  }
  EXPECT_NE(least, 0u);
}

TEST(MemoryAndThreads, MoreProcessorsNeverFailWhereOneSucceeds) {
  if (!ZO_ADDRESS_LIMITS_WORK)
    GTEST_SKIP() << "address-space limits do not work under the sanitizers";
  if (TProcessors::Available() < 2) GTEST_SKIP() << "one processor only";
  TempDir dir;
  // Incompressible, so the stream is as long as the input: the engine's
  // room for it, the input held whole and zlib's growing stream all count.
  ASSERT_TRUE(WriteFile(dir.File("in"), RandomBytes(3000000, 16)));
  auto run = [&](int processors, std::uint64_t limit) {
    const TProcessors only(processors);
    return RunTool(File2png, {"in", "out.png"}, dir.Path(), limit);
  };
  ASSERT_EQ(run(1, 0).Status, 0);
  const std::string expected = ReadFile(dir.File("out.png"));
  std::vector<int> counts = {2};
  if (TProcessors::Available() >= 4) counts.push_back(4);

  // Limits a MiB apart from below the least one processor needs up to
  // where the engine has all it asks for (the input held twice and the
  // stream's room beside the picture, parsers and jobs). The heap makes
  // even one processor's outcome go back and forth near its least, so each
  // limit is taken alone.
  ExpectMoreProcessorsSucceed({8 * MiB, MiB, MiB, 16 * MiB}, counts, run, dir.File("out.png"),
                              expected);
}

// Words of random letters: image data that deflate writes in dynamic
// blocks, long enough to be inflated on threads.
std::string Words(std::size_t size) {
  std::uint32_t state = 2027;
  const auto next = [&] { return state = state * 1103515245u + 12345u, state >> 16; };
  std::vector<std::string> words(4000);
  for (std::string& w : words) {
    for (unsigned n = 2 + next() % 8; n > 0; --n) w.push_back(static_cast<char>('a' + next() % 26));
    w.push_back(' ');
  }
  std::string text;
  while (text.size() < size) text += words[next() % words.size()];
  return text;
}

TEST(MemoryAndThreads, TheOneCallDecodeRunsOutOfMemoryOnlyAsAnException) {
  if (!ZO_ADDRESS_LIMITS_WORK)
    GTEST_SKIP() << "address-space limits do not work under the sanitizers";
  if (TProcessors::Available() < 4) GTEST_SKIP() << "fewer than four processors";
  TempDir dir;
  ASSERT_TRUE(WriteFile(dir.File("in"), Words(14000000)));
  ASSERT_EQ(RunTool(File2png, {"in", "in.png"}, dir.Path()).Status, 0);
  const TProcessors only(std::min(TProcessors::Available(), 6));
  ASSERT_EQ(RunTool(DecodeProbe, {"in.png"}, dir.Path()).Status, 0);
  // Two MiB apart, from too little for the picture to more than the threads
  // want.
  for (std::uint64_t limit = 51 * MiB; limit <= 111 * MiB; limit += 2 * MiB) {
    SCOPED_TRACE(std::to_string(limit / MiB) + " MiB");
    const TRunResult r = RunTool(DecodeProbe, {"in.png"}, dir.Path(), limit);
    EXPECT_NE(r.Status, 2) << r.Out;
  }
}

TEST(MemoryAndThreads, ReadersOnMoreProcessorsNeverFailWhereOneSucceeds) {
  if (!ZO_ADDRESS_LIMITS_WORK)
    GTEST_SKIP() << "address-space limits do not work under the sanitizers";
  if (TProcessors::Available() < 2) GTEST_SKIP() << "one processor only";
  TempDir dir;
  ASSERT_TRUE(WriteFile(dir.File("in"), Words(14000000)));
  ASSERT_EQ(RunTool(File2png, {"in", "in.png"}, dir.Path()).Status, 0);
  std::vector<int> counts = {2};
  if (TProcessors::Available() >= 6) counts.push_back(6);
  for (const std::string& tool : {Png2file, Grey2file}) {
    SCOPED_TRACE(tool);
    auto run = [&](int processors, std::uint64_t limit) {
      const TProcessors only(processors);
      return RunTool(tool, {"in.png", "out"}, dir.Path(), limit);
    };
    ASSERT_EQ(run(1, 0).Status, 0);
    const std::string expected = ReadFile(dir.File("out"));
    // Limits from the least one processor needs over what a few more
    // threads' stacks take (8 MiB each), 3 MiB apart so that they fall at
    // every MiB of a stack's size.
    ExpectMoreProcessorsSucceed({16 * MiB, 4 * MiB, 3 * MiB, 24 * MiB}, counts, run,
                                dir.File("out"), expected);
  }
}

#else

TEST(MemoryAndThreads, MoreProcessorsNeverFailWhereOneSucceeds) {
  GTEST_SKIP() << "processor affinity is set here on Linux only";
}

TEST(MemoryAndThreads, ReadersOnMoreProcessorsNeverFailWhereOneSucceeds) {
  GTEST_SKIP() << "processor affinity is set here on Linux only";
}

TEST(MemoryAndThreads, TheOneCallDecodeRunsOutOfMemoryOnlyAsAnException) {
  GTEST_SKIP() << "processor affinity is set here on Linux only";
}

#endif

}  // namespace
