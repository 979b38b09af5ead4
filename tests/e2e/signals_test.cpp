// A run ended by SIGINT, SIGTERM or SIGHUP while it writes its output: a
// regular file it made is gone and the status shows the signal; an output
// that is no file of its own (a FIFO, /dev/stdout) is left alone; an ignored
// signal stays ignored.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "support/Report.h"
#include "support/Support.h"

namespace {

const std::string File2png = ZO_FILE2PNG;
const std::string Png2file = ZO_PNG2FILE;

// A started program. Its standard output goes to stdoutPath (the null
// device when empty); the three ending signals start at their defaults, or
// ignored where asked, whatever this process was given.
class TStarted {
 public:
  TStarted(const std::string& exe, const std::vector<std::string>& args, const std::string& cwd,
           const std::string& stdoutPath = "", int ignored = 0) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(exe.c_str()));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const std::string out = stdoutPath.empty() ? "/dev/null" : stdoutPath;
    FPid = ::fork();
    if (FPid == 0) {
      for (const int s : {SIGINT, SIGTERM, SIGHUP}) ::signal(s, s == ignored ? SIG_IGN : SIG_DFL);
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      const int o = ::open(out.c_str(), O_WRONLY | O_CREAT, 0644);
      if (o < 0 || ::dup2(o, STDOUT_FILENO) < 0 || ::chdir(cwd.c_str()) != 0) ::_exit(126);
      ::execv(exe.c_str(), argv.data());
      ::_exit(127);
    }
  }
  ~TStarted() {
    if (FPid > 0 && !FEnded) {
      ::kill(FPid, SIGKILL);
      Wait();
    }
  }
  TStarted(const TStarted&) = delete;
  TStarted& operator=(const TStarted&) = delete;

  bool Started() const { return FPid > 0; }
  // True once the program has ended; its status is then Status().
  bool Ended() {
    if (!FEnded && ::waitpid(FPid, &FStatus, WNOHANG) == FPid) FEnded = true;
    return FEnded;
  }
  // Waits for the end: the exit status, or 128 + the signal number.
  int Wait() {
    while (!FEnded) {
      if (::waitpid(FPid, &FStatus, 0) == FPid)
        FEnded = true;
      else if (errno != EINTR)
        return -1;
    }
    return WIFSIGNALED(FStatus) ? 128 + WTERMSIG(FStatus) : WEXITSTATUS(FStatus);
  }
  void Signal(int s) const { ::kill(FPid, s); }

 private:
  pid_t FPid = -1;
  int FStatus = 0;
  bool FEnded = false;
};

std::int64_t SizeOf(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? static_cast<std::int64_t>(st.st_size) : -1;
}

// Waits until the output has its first bytes (the writer is at work), or the
// program has ended; true in the first case.
bool WaitForOutput(TStarted& run, const std::string& path) {
  while (!run.Ended()) {
    if (SizeOf(path) > 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

class SignalsTest : public ::testing::Test {
 protected:
  // One large input for the whole suite: writing its picture takes long
  // enough to be caught at it.
  static void SetUpTestSuite() {
    Data = new TempDir();
    ASSERT_TRUE(WriteFile(Data->File("in"), RandomBytes(64 << 20, 21)));
  }
  static void TearDownTestSuite() {
    delete Data;
    Data = nullptr;
  }
  static TempDir* Data;
  TempDir dir;
};

TempDir* SignalsTest::Data = nullptr;

TEST_F(SignalsTest, AnEndingSignalRemovesTheOutputBeingWritten) {
  struct Case {
    const char* name;
    int signal;
  };
  const Case cases[] = {{"SIGTERM", SIGTERM}, {"SIGINT", SIGINT}, {"SIGHUP", SIGHUP}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bool caught = false;
    // The run may end before it is caught at writing on a fast machine: then
    // it must have finished whole, and it is tried again.
    for (int attempt = 0; attempt < 5 && !caught; ++attempt) {
      std::remove(dir.File("out.png").c_str());
      TStarted run(File2png, {Data->File("in"), "out.png"}, dir.Path());
      ASSERT_TRUE(run.Started());
      if (WaitForOutput(run, dir.File("out.png"))) run.Signal(c.signal);
      const int status = run.Wait();
      if (status == 0) {
        ASSERT_EQ(RunTool(Png2file, {"out.png", "back"}, dir.Path()).Status, 0);
        EXPECT_TRUE(ReadFile(dir.File("back")) == ReadFile(Data->File("in")));
        continue;
      }
      caught = true;
      EXPECT_EQ(status, 128 + c.signal);
      EXPECT_FALSE(Exists(dir.File("out.png")));
    }
    EXPECT_TRUE(caught) << "every run finished before the signal";
  }
}

TEST_F(SignalsTest, AnOutputThatIsNoFileOfTheRunIsLeftAlone) {
  // A FIFO: its reader takes the first bytes, then the run is ended.
  const std::string fifo = dir.File("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  {
    TStarted run(File2png, {Data->File("in"), "fifo"}, dir.Path());
    ASSERT_TRUE(run.Started());
    const int fd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // The first bytes, once the run has packed its input and opened the FIFO.
    pollfd p = {fd, POLLIN, 0};
    while (::poll(&p, 1, 10) == 0 && !run.Ended()) {
    }
    char first[8];
    EXPECT_GT(::read(fd, first, sizeof first), 0);
    run.Signal(SIGTERM);
    EXPECT_EQ(run.Wait(), 128 + SIGTERM);
    ::close(fd);
    struct stat st;
    ASSERT_EQ(::lstat(fifo.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
  }
  {
    // /dev/stdout, standing for a file the shell made.
    const std::string shells = dir.File("shells");
    TStarted run(File2png, {Data->File("in"), "/dev/stdout"}, dir.Path(), shells);
    ASSERT_TRUE(run.Started());
    if (WaitForOutput(run, shells)) run.Signal(SIGTERM);
    const int status = run.Wait();
    EXPECT_TRUE(status == 128 + SIGTERM || status == 0) << status;
    EXPECT_TRUE(Exists(shells));
  }
  // A symbolic link to a regular file: the link and its file both stay.
  const std::string target = dir.File("target.png");
  ASSERT_TRUE(MakeLink(target, dir.File("link.png")));
  TStarted run(File2png, {Data->File("in"), "link.png"}, dir.Path());
  ASSERT_TRUE(run.Started());
  if (WaitForOutput(run, target)) run.Signal(SIGTERM);
  const int status = run.Wait();
  EXPECT_TRUE(status == 128 + SIGTERM || status == 0) << status;
  EXPECT_TRUE(Exists(dir.File("link.png")));
  EXPECT_TRUE(Exists(target));
}

TEST_F(SignalsTest, AnIgnoredSignalStaysIgnored) {
  TStarted run(File2png, {Data->File("in"), "out.png"}, dir.Path(), "", SIGHUP);
  ASSERT_TRUE(run.Started());
  if (WaitForOutput(run, dir.File("out.png"))) run.Signal(SIGHUP);
  EXPECT_EQ(run.Wait(), 0);
  ASSERT_EQ(RunTool(Png2file, {"out.png", "back"}, dir.Path()).Status, 0);
  EXPECT_TRUE(ReadFile(dir.File("back")) == ReadFile(Data->File("in")));
}

}  // namespace
