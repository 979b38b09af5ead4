// Runs one command or a pipeline of commands and reports its wall time, CPU
// time and peak memory. A child's max RSS counts the memory of the process it
// was forked from, so the forking is done here, in a process of a few pages,
// rather than by the (much larger) script that drives the benchmark.
//
//   measure [--in FILE] [--out FILE] [--log FILE] -- CMD ARGS... [--pipe CMD ARGS...]...
//
// Prints one line: wall_ns=N cpu_ns=N rss_kib_sum=N rss_kib_max=N status=S[,S...]
// where status is each stage's exit code (128 + signal when killed).
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

[[noreturn]] void Usage() {
  std::fputs("usage: measure [--in F] [--out F] [--log F] -- CMD... [--pipe CMD...]...\n", stderr);
  std::exit(2);
}

int OpenOr(const char* path, int flags, const char* fallback) {
  int fd = open(path ? path : fallback, flags | O_CLOEXEC, 0666);
  if (fd < 0) {
    std::perror(path ? path : fallback);
    std::exit(2);
  }
  return fd;
}

long long Nanos(const timespec& t) { return t.tv_sec * 1000000000LL + t.tv_nsec; }
long long Nanos(const timeval& t) { return t.tv_sec * 1000000000LL + t.tv_usec * 1000LL; }

}  // namespace

int main(int argc, char** argv) {
  const char *in = nullptr, *out = nullptr, *log = nullptr;
  int i = 1;
  for (; i < argc && std::strcmp(argv[i], "--") != 0; i += 2) {
    if (i + 1 >= argc) Usage();
    if (std::strcmp(argv[i], "--in") == 0)
      in = argv[i + 1];
    else if (std::strcmp(argv[i], "--out") == 0)
      out = argv[i + 1];
    else if (std::strcmp(argv[i], "--log") == 0)
      log = argv[i + 1];
    else
      Usage();
  }
  std::vector<std::vector<char*>> stages(1);
  for (++i; i < argc; ++i) {
    if (std::strcmp(argv[i], "--pipe") == 0) {
      stages.emplace_back();
    } else {
      stages.back().push_back(argv[i]);
    }
  }
  for (auto& s : stages) {
    if (s.empty()) Usage();
    s.push_back(nullptr);
  }

  const int inFd = OpenOr(in, O_RDONLY, "/dev/null");
  const int logFd = OpenOr(log, O_WRONLY | O_CREAT | O_TRUNC, "/dev/null");
  const int outFd = out ? OpenOr(out, O_WRONLY | O_CREAT | O_TRUNC, nullptr) : logFd;

  timespec t0, t1;
  clock_gettime(CLOCK_MONOTONIC, &t0);
  std::vector<pid_t> pids;
  int readEnd = inFd;
  for (std::size_t s = 0; s < stages.size(); ++s) {
    int pipeFds[2] = {-1, -1};
    const bool last = s + 1 == stages.size();
    if (!last && pipe2(pipeFds, O_CLOEXEC) != 0) {
      std::perror("pipe");
      return 2;
    }
    pid_t pid = fork();
    if (pid < 0) {
      std::perror("fork");
      return 2;
    }
    if (pid == 0) {
      dup2(readEnd, 0);
      dup2(last ? outFd : pipeFds[1], 1);
      dup2(logFd, 2);
      execvp(stages[s][0], stages[s].data());
      std::perror(stages[s][0]);
      _exit(127);
    }
    pids.push_back(pid);
    if (readEnd != inFd) close(readEnd);
    if (!last) {
      close(pipeFds[1]);
      readEnd = pipeFds[0];
    }
  }

  std::vector<int> status(pids.size(), -1);
  long long cpu = 0, rssSum = 0, rssMax = 0;
  for (std::size_t left = pids.size(); left > 0;) {
    int st = 0;
    rusage ru{};
    pid_t pid = wait4(-1, &st, 0, &ru);
    if (pid < 0) break;
    for (std::size_t s = 0; s < pids.size(); ++s) {
      if (pids[s] != pid) continue;
      status[s] = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      cpu += Nanos(ru.ru_utime) + Nanos(ru.ru_stime);
      rssSum += ru.ru_maxrss;
      if (ru.ru_maxrss > rssMax) rssMax = ru.ru_maxrss;
      --left;
    }
  }
  clock_gettime(CLOCK_MONOTONIC, &t1);

  std::printf("wall_ns=%lld cpu_ns=%lld rss_kib_sum=%lld rss_kib_max=%lld status=",
              Nanos(t1) - Nanos(t0), cpu, rssSum, rssMax);
  for (std::size_t s = 0; s < status.size(); ++s) std::printf(s ? ",%d" : "%d", status[s]);
  std::printf("\n");
  return 0;
}
