#include "runtime/posix/Signals.h"

#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

namespace zoimage {

namespace {

// The output to remove, prepared before any signal can find it: the slot is
// Free, then Claimed while the path is copied in, then holds the output's
// descriptor. The handler reads the path only while it holds a descriptor,
// and nothing writes the path then.
constexpr int Free = -1;
constexpr int Claimed = -2;

constexpr int EndingSignals[] = {SIGINT, SIGTERM, SIGHUP};

std::atomic<bool> Installed{false};
std::atomic<int> OutputFd{Free};
char OutputPath[PATH_MAX];
dev_t OutputDevice;
ino_t OutputInode;

static_assert(std::atomic<int>::is_always_lock_free, "the handler reads the slot");

// Only async-signal-safe calls: the name is removed when it still names the
// file this run made, and the signal comes again with its default action,
// once this handler has returned and the signal is no longer blocked.
void OnEndingSignal(int signal) {
  if (OutputFd.load(std::memory_order_acquire) >= 0) {
    struct stat st;
    if (::lstat(OutputPath, &st) == 0 && st.st_dev == OutputDevice && st.st_ino == OutputInode) {
      ::unlink(OutputPath);
    }
  }
  ::raise(signal);
}

}  // namespace

void InstallOutputRemoval() {
  struct sigaction action = {};
  action.sa_handler = &OnEndingSignal;
  // The default action is back before the handler runs; the other ending
  // signals wait until it is done.
  action.sa_flags = SA_RESETHAND | SA_RESTART;
  sigemptyset(&action.sa_mask);
  for (const int signal : EndingSignals) sigaddset(&action.sa_mask, signal);
  for (const int signal : EndingSignals) {
    struct sigaction before;
    if (::sigaction(signal, nullptr, &before) != 0 || before.sa_handler == SIG_IGN) continue;
    ::sigaction(signal, &action, nullptr);
  }
  Installed.store(true);
}

void RememberOutput(int fd, const char* path) {
  if (!Installed.load() || fd < 0) return;
  const std::size_t length = std::strlen(path);
  if (length == 0 || length >= sizeof OutputPath) return;
  struct stat named, opened;
  if (::lstat(path, &named) != 0 || !S_ISREG(named.st_mode) || ::fstat(fd, &opened) != 0 ||
      named.st_dev != opened.st_dev || named.st_ino != opened.st_ino) {
    return;
  }
  int expected = Free;
  if (!OutputFd.compare_exchange_strong(expected, Claimed)) return;
  std::memcpy(OutputPath, path, length + 1);
  OutputDevice = named.st_dev;
  OutputInode = named.st_ino;
  OutputFd.store(fd, std::memory_order_release);
}

void ForgetOutput(int fd) {
  int expected = fd;
  OutputFd.compare_exchange_strong(expected, Free);
}

}  // namespace zoimage
