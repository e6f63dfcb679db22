// The executor of package downloads: at most `maxWorkers` transfers run at
// once, whatever clients send; further downloads wait in arrival order.
//
// Workers are threads owned by the executor, started as work arrives (never
// more than the limit) and kept for later work. A worker that ends early (a
// lowered limit) is joined by the next Submit or SetMaxWorkers. Once `stop` is cancelled no
// new work is taken; the queue is still drained so every queued task can
// release what it holds (tasks check the same token and return at once),
// then the workers end. The destructor runs what is queued and waits for
// the workers to end. All operations are safe from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "common/runtime/sync.h"

namespace fenwary::downloadmanager {

// Transfers at once when the configuration names no other number.
inline constexpr int64_t kDefaultMaxConcurrentDownloads = 32;
// The most a configuration may ask for: every transfer is a thread.
inline constexpr int64_t kMaxConcurrentDownloads = 1024;

class DownloadExecutor {
 public:
  DownloadExecutor(size_t maxWorkers, CancelToken stop);
  ~DownloadExecutor();
  DownloadExecutor(const DownloadExecutor&) = delete;
  DownloadExecutor& operator=(const DownloadExecutor&) = delete;

  // Queues `task`; false (and the task is not run) once `stop` is cancelled.
  // The task must not throw: wrap it in a crash guard.
  bool Submit(std::function<void()> task);
  // A new limit for later starts (at least 1); running workers above it end
  // when they next look for work.
  void SetMaxWorkers(size_t n);
  // Tasks queued and not yet started, and tasks running.
  size_t Queued();
  size_t Running();
  // Worker threads alive.
  size_t Workers();
  // Waits until nothing is queued or running; false on time-out.
  bool WaitIdleFor(std::chrono::nanoseconds timeout);

 private:
  using Thread = std::list<std::thread>::iterator;
  void startWorkerLocked() REQUIRES(mu_);
  void work(Thread self) EXCLUDES(mu_);
  // Moves the threads of ended workers to `out`, to be joined without mu_.
  void reapLocked(std::vector<std::thread>& out) REQUIRES(mu_);

  const CancelToken stop_;
  Mutex mu_;
  std::condition_variable wake_, idle_;
  std::deque<std::function<void()>> queue_ GUARDED_BY(mu_);
  size_t max_ GUARDED_BY(mu_);
  size_t workers_ GUARDED_BY(mu_) = 0;
  size_t waiting_ GUARDED_BY(mu_) = 0;  // workers waiting for work
  size_t running_ GUARDED_BY(mu_) = 0;
  bool closing_ GUARDED_BY(mu_) = false;
  std::list<std::thread> threads_ GUARDED_BY(mu_);
  std::vector<Thread> ended_ GUARDED_BY(mu_);  // of workers that have ended
};

using DownloadExecutorPtr = std::shared_ptr<DownloadExecutor>;

// The process-wide executor (never destroyed: downloads outlive reloads),
// with a limit of kDefaultMaxConcurrentDownloads until set otherwise. The
// first call makes it, stopping with `stop`; later calls get the same one.
DownloadExecutorPtr DefaultDownloadExecutor(const CancelToken& stop = CancelToken::Root());

}  // namespace fenwary::downloadmanager
