// Runs side by side on POSIX: readers of one file share it, a file locked
// exclusively by another program is refused, and the library's loads of one
// picture from many threads all succeed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "image/Zoimage.h"
#include "kit/Modules.h"
#include "png/ZoReadPNG.h"
#include "runtime/Streams.h"
#include "support/Report.h"
#include "support/Support.h"

using namespace zoimage;

namespace {

const std::string File2png = ZO_FILE2PNG;
const std::string Png2file = ZO_PNG2FILE;
const std::string Grey2file = ZO_GREY2FILE;

// The tools run with dir as their working directory, so "in" among the arguments and
// dir.File("in") in a test name the same file.
class SharingTest : public testkit::TModulesTest {
 protected:
  TempDir dir;
  TRunResult Run(const std::string& exe, const std::vector<std::string>& args) {
    return RunTool(exe, args, dir.Path());
  }
};

TEST_F(SharingTest, RunsOnOneInputAtOnceAllSucceed) {
  const std::string bytes = RandomBytes(3 << 20, 7);
  ASSERT_TRUE(WriteFile(dir.File("in"), bytes));
  ASSERT_EQ(Run(File2png, {"in", "p.png"}).Status, 0);
  const std::string png = ReadFile(dir.File("p.png"));
  // This process reads both inputs throughout, so every run overlaps a reader.
  TFileStream heldData(dir.File("in"), fmOpenRead);
  TFileStream heldPicture(dir.File("p.png"), fmOpenRead);
  constexpr int Runs = 4;
  // Sized in advance with three slots per round, one for each program, so the threads write to
  // separate elements and need no lock. Slot 3 * i + k belongs to program k of round i: the
  // unpacking by Png2file in round 2 lands in slot 7.
  std::vector<TRunResult> results(3 * Runs);
  std::vector<std::thread> runs;
  for (int i = 0; i < Runs; ++i) {
    const std::string n = std::to_string(i);
    // i and n are captured by value because the loop moves on while the thread runs, and n dies
    // with its iteration. The vectors taken by reference outlive the threads, which are joined
    // below.
    runs.emplace_back([&, i, n] { results[3 * i] = Run(File2png, {"in", "p" + n + ".png"}); });
    runs.emplace_back([&, i, n] { results[3 * i + 1] = Run(Png2file, {"p.png", "b" + n}); });
    runs.emplace_back([&, i, n] { results[3 * i + 2] = Run(Grey2file, {"p.png", "g" + n}); });
  }
  for (std::thread& t : runs) t.join();
  for (int i = 0; i < Runs; ++i) {
    const std::string n = std::to_string(i);
    for (int k = 0; k < 3; ++k) EXPECT_EQ(results[3 * i + k].Status, 0) << results[3 * i + k].Out;
    // Compared with the picture of the first run, so packing the same input must also give the
    // same bytes whichever run does it.
    EXPECT_TRUE(ReadFile(dir.File("p" + n + ".png")) == png) << n;
    EXPECT_TRUE(ReadFile(dir.File("b" + n)) == bytes) << n;
    EXPECT_TRUE(ReadFile(dir.File("g" + n)) == bytes) << n;
  }
}

TEST_F(SharingTest, LoadsOfOnePictureFromManyThreadsAllSucceed) {
  const std::string bytes = RandomBytes(200000, 8);
  ASSERT_TRUE(WriteFile(dir.File("in"), bytes));
  ASSERT_EQ(Run(File2png, {"in", "p.png"}).Status, 0);
  const std::string path = dir.File("p.png");
  TFileStream held(path, fmOpenRead);
  constexpr int Threads = 8;
  constexpr int Loads = 20;
  // One slot per thread, read only after the joins, so no lock is needed. A failing load does not
  // end its thread, and failures keeps the text of the last one.
  std::vector<int> good(Threads, 0);
  std::vector<std::string> failures(Threads);
  std::vector<std::thread> threads;
  for (int t = 0; t < Threads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < Loads; ++i) {
        try {
          // Image and reader are made anew for each load, so the threads have only the path and
          // the library's own global state in common.
          TZoMemoryImage image(0, 0);
          TZoReaderPNG reader;
          image.LoadFromFile(path, &reader);
          // The last pixel is the last byte.
          if (image.GetPixel(image.Width() - 1, image.Height() - 1) ==
              static_cast<std::uint8_t>(bytes.back())) {
            // Stays below Loads when a load throws or gives another last pixel, which the final
            // check then shows.
            ++good[t];
          }
        } catch (const Exception& e) {
          failures[t] = e.ClassName() + std::string(" : ") + e.Message();
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  for (int t = 0; t < Threads; ++t) EXPECT_EQ(good[t], Loads) << failures[t];
}

// Another program's exclusive lock: every open of the file is refused with
// the failure of today, and the file stays as it was.
TEST_F(SharingTest, AFileLockedExclusivelyElsewhereIsRefused) {
  ASSERT_TRUE(WriteFile(dir.File("in"), "abcdef"));
  ASSERT_EQ(Run(File2png, {"in", "p.png"}).Status, 0);
  const std::string png = ReadFile(dir.File("p.png"));
  for (const std::string name : {"in", "p.png"}) {
    // O_CLOEXEC keeps the descriptor out of the tools started below. An inherited copy would go on
    // holding the lock after the close here, as flock locks belong to the open file and not to the
    // process.
    const int fd = ::open(dir.File(name).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // LOCK_NB turns a lock held by someone else into a failed assertion instead of a test that
    // hangs.
    ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    if (name == "in") {
      ExpectReport(Run(File2png, {"in", "out"}), "EFOpenError : Unable to open file \"in\"");
      // The picture serves as plain input here. It is not locked in this round, so the refusal can
      // only come from the output.
      ExpectReport(Run(File2png, {"p.png", "in"}), "EFCreateError : Unable to create file \"in\"");
      // The old content shows that the refused output was not truncated before its lock was
      // noticed.
      EXPECT_EQ(ReadFile(dir.File("in")), "abcdef");
    } else {
      for (const std::string& exe : {Png2file, Grey2file}) {
        ExpectReport(Run(exe, {"p.png", "out"}), "EFOpenError : Unable to open file \"p.png\"");
      }
      EXPECT_TRUE(ReadFile(dir.File("p.png")) == png);
    }
    // The locked input is refused before any output has been created.
    EXPECT_FALSE(Exists(dir.File("out")));
    ::close(fd);
  }
  // A reader elsewhere keeps writers out.
  const int fd = ::open(dir.File("in").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_SH | LOCK_NB), 0);
  // The exclusive lock on p.png went with its descriptor, so the input opens and the message has
  // to name the output.
  ExpectReport(Run(File2png, {"p.png", "in"}), "EFCreateError : Unable to create file \"in\"");
  EXPECT_EQ(ReadFile(dir.File("in")), "abcdef");
  ::close(fd);
}

}  // namespace
