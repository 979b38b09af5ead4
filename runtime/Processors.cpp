// Work spread over one pool of worker threads that lives as long as the
// process.
//
// Roles: a caller of RunParallel posts a job (its task, its count, how many
// helpers it may use) and runs the job's loop itself; idle workers join
// posted jobs, oldest first, until each has the helpers it asked for. Every
// thread in a job's loop takes the next index until none is left, so the
// job ends whether no helper or all of them came. The caller then unposts
// the job and waits until the helpers that joined have left its loop: the
// job lives on the caller's stack, and no worker touches it after that.
//
// A task may call RunParallel again (a worker is then a caller): helpers
// only ever wait for indices, never for each other, so nothing waits on a
// thread that is not running.
//
// Workers start the first time a job asks for more helpers than are idle,
// up to the cap less the calling thread, and stay. At process exit the pool
// tells them to stop and joins them; by then no job is running, so they are
// all waiting for one.
#include "runtime/Processors.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace zoimage {

namespace {

// One RunParallel call.
class TJob {
 public:
  TJob(std::int32_t count, const std::function<void(std::int32_t)>& task)
      : FCount(count), FTask(task) {}

  // Takes indices until none is left or a task has failed.
  void Work() {
    for (;;) {
      if (FFailed.load(std::memory_order_relaxed)) return;
      const std::int32_t i = FNext.fetch_add(1, std::memory_order_relaxed);
      if (i >= FCount) return;
      try {
        FTask(i);
      } catch (...) {
        const std::lock_guard<std::mutex> guard(FFailureLock);
        if (!FFailure) FFailure = std::current_exception();
        FFailed.store(true, std::memory_order_relaxed);
      }
    }
  }

  // Some thread has taken an index.
  bool Started() const { return FNext.load(std::memory_order_relaxed) > 0; }

  // After every thread has left Work.
  void RaiseFailure() const {
    if (FFailure) std::rethrow_exception(FFailure);
  }

  // Under the pool's lock.
  std::int32_t Wanted = 0;       // helpers it may still take
  std::int32_t Helping = 0;      // helpers inside Work
  std::condition_variable Left;  // Helping fell to 0

 private:
  const std::int32_t FCount;
  const std::function<void(std::int32_t)>& FTask;
  std::atomic<std::int32_t> FNext{0};
  std::atomic<bool> FFailed{false};
  std::mutex FFailureLock;
  std::exception_ptr FFailure;
};

class TWorkerPool {
 public:
  TWorkerPool() = default;
  TWorkerPool(const TWorkerPool&) = delete;
  TWorkerPool& operator=(const TWorkerPool&) = delete;

  ~TWorkerPool() {
    {
      const std::lock_guard<std::mutex> guard(FLock);
      FStopping = true;
    }
    FWake.notify_all();
    for (std::thread& worker : FWorkers) worker.join();
  }

  // Runs job on the calling thread and on up to helpers workers.
  void Run(TJob& job, std::int32_t helpers) {
    Post(job, helpers);
    Finish(job);
  }

  // Offers job to up to helpers workers.
  void Post(TJob& job, std::int32_t helpers) {
    const std::lock_guard<std::mutex> guard(FLock);
    job.Wanted = helpers;
    FJobs.push_back(&job);
    StartWorkers(helpers - FIdle);
    for (std::int32_t i = std::min(helpers, FIdle); i > 0; --i) FWake.notify_one();
  }

  // The indices left of job run on the calling thread; returns once the
  // helpers that joined have left it.
  void Finish(TJob& job) {
    job.Work();
    std::unique_lock<std::mutex> lock(FLock);
    Unpost(job);
    job.Left.wait(lock, [&] { return job.Helping == 0; });
  }

 private:
  // Under the lock. A thread the system refuses leaves its share to the
  // threads that run.
  void StartWorkers(std::int32_t wanted) {
    const auto most = static_cast<std::size_t>(ThreadCap() - 1);
    for (; wanted > 0 && FWorkers.size() < most; --wanted) {
      try {
        FWorkers.emplace_back([this] { Serve(); });
      } catch (...) {
        return;
      }
      ++FIdle;  // counted idle from the start: it looks for a job first
    }
  }

  void Unpost(TJob& job) {
    job.Wanted = 0;
    const auto at = std::find(FJobs.begin(), FJobs.end(), &job);
    if (at != FJobs.end()) FJobs.erase(at);
  }

  // A worker's life: join the oldest job that wants a helper, or wait.
  void Serve() {
    std::unique_lock<std::mutex> lock(FLock);
    for (;;) {
      if (!FJobs.empty()) {
        TJob& job = *FJobs.front();
        if (--job.Wanted == 0) FJobs.erase(FJobs.begin());
        ++job.Helping;
        --FIdle;
        lock.unlock();
        job.Work();
        lock.lock();
        ++FIdle;
        if (--job.Helping == 0) job.Left.notify_all();
        continue;
      }
      if (FStopping) return;
      FWake.wait(lock);
    }
  }

  std::mutex FLock;
  std::condition_variable FWake;  // a job was posted, or the pool stops
  std::vector<TJob*> FJobs;       // posted jobs that want helpers, oldest first
  std::vector<std::thread> FWorkers;
  std::int32_t FIdle = 0;  // workers not inside a job
  bool FStopping = false;
};

TWorkerPool& Pool() {
  static TWorkerPool pool;
  return pool;
}

}  // namespace

std::int32_t ThreadCap() {
  static const std::int32_t cap = AvailableProcessors();
  return cap;
}

std::int32_t ThreadLimit(std::int32_t asked) {
  return asked <= 0 ? ThreadCap() : std::min(asked, ThreadCap());
}

void RunParallel(std::int32_t count, std::int32_t threads,
                 const std::function<void(std::int32_t)>& task) {
  if (count <= 0) return;
  TJob job(count, task);
  threads = std::min({threads, count, ThreadCap()});
  if (threads <= 1) {
    job.Work();
  } else {
    Pool().Run(job, threads - 1);
  }
  job.RaiseFailure();
}

void TouchPages(void* block, std::size_t bytes, std::int32_t threads) {
  constexpr std::size_t Piece = std::size_t{2} << 20;
  constexpr std::size_t Page = 4096;
  auto* const start = static_cast<volatile std::uint8_t*>(block);
  RunParallel(static_cast<std::int32_t>((bytes + Piece - 1) / Piece),
              std::min(ThreadLimit(threads), MemoryBoundThreads), [&](std::int32_t piece) {
                volatile std::uint8_t* const p = start + std::size_t(piece) * Piece;
                const std::size_t end = std::min(bytes - std::size_t(piece) * Piece, Piece);
                for (std::size_t at = 0; at < end; at += Page) p[at] = 0;
              });
}

// A task is a job of one index, which owns the function it runs.
struct TPoolTask::TState {
  std::function<void(std::int32_t)> Run;
  std::unique_ptr<TJob> Job;
  bool Posted = false;
};

TPoolTask::TPoolTask() : F(std::make_unique<TState>()) {}

TPoolTask::~TPoolTask() {
  try {
    Wait();
  } catch (...) {
    // A failure nobody waited for stays with the task.
  }
}

void TPoolTask::Set(std::function<void()> task) {
  F->Run = [run = std::move(task)](std::int32_t) { run(); };
  F->Job = std::make_unique<TJob>(1, F->Run);
  F->Posted = false;
}

void TPoolTask::Post(std::int32_t threads) {
  if (F->Job == nullptr || F->Posted || std::min(threads, ThreadCap()) <= 1) return;
  F->Posted = true;
  Pool().Post(*F->Job, 1);
}

void TPoolTask::Wait() {
  if (F->Job == nullptr) return;
  const std::unique_ptr<TJob> job = std::move(F->Job);
  if (F->Posted) {
    Pool().Finish(*job);
  } else {
    job->Work();
  }
  F->Posted = false;
  job->RaiseFailure();
}

bool TPoolTask::IsSet() const { return F->Job != nullptr; }

bool TPoolTask::IsPosted() const { return F->Posted; }

bool TPoolTask::IsTaken() const { return F->Job != nullptr && F->Job->Started(); }

}  // namespace zoimage
