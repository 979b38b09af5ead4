/*
 * Implements the test helpers on POSIX calls: temporary folders, child processes with captured
 * output, whole-file access, links, pipes, and names that feed or refuse bytes. RunTool forks,
 * redirects the child's three standard streams, reads both pipes until they end and only then
 * collects the exit status. TFeedingPipe pairs a FIFO in its own TempDir with a writer thread; the
 * two share a heap-held TState, and the destructor joins the thread before that state goes.
 */
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>

#include "support/Support.h"

TempDir::TempDir() {
  // mkdtemp replaces the six X's in place, so the array must be writable and holds the real name
  // afterwards.
  char name[] = "/tmp/zo-test-XXXXXX";
  if (::mkdtemp(name) == nullptr) throw std::runtime_error("mkdtemp failed");
  FPath = name;
}

TempDir::~TempDir() {
  // The error_code overload reports failure without throwing, which a destructor must not do.
  std::error_code ignored;
  std::filesystem::remove_all(FPath, ignored);
}

TRunResult RunTool(const std::string& exe, const std::vector<std::string>& args,
                   const std::string& cwd, std::uint64_t memoryLimit) {
  // Status stays -1 on each early return, which is how a caller tells a failed pipe or fork from a
  // program that ran.
  TRunResult result{-1, {}, {}};
  int outPipe[2], errPipe[2];
  // O_CLOEXEC drops the original pipe ends at exec; the copies dup2 makes on descriptors 1 and 2
  // do not carry the flag and survive.
  if (::pipe2(outPipe, O_CLOEXEC) != 0) return result;
  if (::pipe2(errPipe, O_CLOEXEC) != 0) {
    ::close(outPipe[0]);
    ::close(outPipe[1]);
    return result;
  }
  // Everything the child needs is made before fork.
  std::vector<char*> argv;
  // The pointers borrow from exe and args, which outlive the exec. Allocating after fork could
  // deadlock if another thread held the heap lock at that moment.
  argv.push_back(const_cast<char*>(exe.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const rlim_t limit = static_cast<rlim_t>(memoryLimit);

  const pid_t pid = ::fork();
  if (pid == 0) {
    const int in = ::open("/dev/null", O_RDONLY);
    if (in >= 0) ::dup2(in, STDIN_FILENO);
    ::dup2(outPipe[1], STDOUT_FILENO);
    ::dup2(errPipe[1], STDERR_FILENO);
    // Setup failures leave with 126 and a failed exec with 127, so they look like exit statuses,
    // not like -1. _exit skips the stdio buffers copied from the parent, which would otherwise be
    // flushed twice.
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(126);
    if (limit != 0) {
      const rlimit l{limit, limit};
      if (::setrlimit(RLIMIT_AS, &l) != 0) ::_exit(126);
    }
    ::execv(exe.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  if (pid < 0) {
    ::close(outPipe[0]);
    ::close(errPipe[0]);
    return result;
  }
  // Drain both pipes together so that neither side can block the other.
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.Out, &result.Err};
  // Counts the pipes not yet at their end. The parent has closed its own write ends by now; had it
  // kept them, end of file would never arrive.
  int open = 2;
  char buffer[65536];
  while (open > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      // poll skips negative descriptors, so a finished pipe stays in the array as -1. A hang-up
      // without data also sets revents, and the read below then returns 0.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        // Appends by length, so zero bytes in the output are kept.
        sinks[i]->append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  // Finds something to close only when poll itself failed and the loop was left early.
  for (const pollfd& f : fds) {
    if (f.fd >= 0) ::close(f.fd);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return result;
  }
  if (WIFEXITED(status)) {
    result.Status = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    // A child killed by SIGKILL (9) gives 137, one ended by SIGABRT (6) gives 134.
    result.Status = 128 + WTERMSIG(status);
  }
  return result;
}

bool MemoryLimitsWork(std::string*) { return true; }

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // A stream that failed to open makes the first iterator equal to the end iterator, hence the
  // empty string.
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // A failed open or write leaves the stream in a failed state that flush does not clear. Flushing
  // here also brings out errors of bytes still buffered, which the destructor would swallow.
  return static_cast<bool>(out.flush());
}

bool Exists(const std::string& path) {
  struct stat st;
  // lstat looks at the link itself, so a dangling one counts as existing.
  return ::lstat(path.c_str(), &st) == 0;
}

bool MakeLink(const std::string& target, const std::string& link) {
  return ::symlink(target.c_str(), link.c_str()) == 0;
}

void SetEnvironment(const char* name, const char* value) {
  if (value != nullptr) {
    ::setenv(name, value, 1);
  } else {
    ::unsetenv(name);
  }
}

std::string CurrentDirectory() {
  std::error_code ignored;
  return std::filesystem::current_path(ignored).string();
}

bool ChangeDirectory(const std::string& path) { return ::chdir(path.c_str()) == 0; }

const char* NullDevice() { return "/dev/null"; }

bool MakePipe(TFileHandle& readEnd, TFileHandle& writeEnd) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  readEnd = fds[0];
  writeEnd = fds[1];
  return true;
}

// Nothing to hold here, but unique_ptr needs the complete type where the destructor is defined.
// FState stays null.
struct TRefusingOutput::TState {};

TRefusingOutput::TRefusingOutput() : FPath("/dev/full") {}
TRefusingOutput::~TRefusingOutput() = default;

bool TRefusingOutput::Available(std::string* reason) const {
  if (Exists(FPath)) return true;
  if (reason != nullptr) *reason = "no /dev/full";
  return false;
}

// Writes to /dev/full fail from the start, so there is nothing to wait for.
void TRefusingOutput::WaitUntilRefusing() {}

struct TFeedingPipe::TState {
  TempDir Dir;
  std::string Bytes;
  std::atomic<bool> Opened{false};
  std::thread Writer;
};

TFeedingPipe::TFeedingPipe(std::string bytes) : FState(std::make_unique<TState>()) {
  FState->Bytes = std::move(bytes);
  FPath = FState->Dir.File("fifo");
  // Without a FIFO no thread is started, and the destructor returns at its joinable check.
  if (::mkfifo(FPath.c_str(), 0600) != 0) return;
  TState* state = FState.get();
  const std::string path = FPath;
  state->Writer = std::thread([state, path] {
    // A reader that leaves early is a failed write here, not a signal.
    sigset_t pipe;
    // A write raises SIGPIPE in the writing thread, so blocking it in this thread is enough and
    // leaves the rest of the process alone.
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);  // waits for a reader
    // Set even when open failed; otherwise the destructor would spin forever waiting for it.
    state->Opened = true;
    if (fd < 0) return;
    std::size_t done = 0;
    while (done < state->Bytes.size()) {
      const ssize_t n = ::write(fd, state->Bytes.data() + done, state->Bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::close(fd);
  });
}

TFeedingPipe::~TFeedingPipe() {
  if (!FState->Writer.joinable()) return;
  // The non-blocking open succeeds without a writer and releases the one waiting in open. The
  // descriptor is held until Opened is set, since closing sooner could leave the writer waiting
  // again.
  if (!FState->Opened) {
    // Nobody came: be the reader, and leave at once.
    const int fd = ::open(FPath.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    while (!FState->Opened) std::this_thread::yield();
    if (fd >= 0) ::close(fd);
  }
  FState->Writer.join();
}
