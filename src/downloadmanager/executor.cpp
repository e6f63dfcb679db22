#include "src/downloadmanager/executor.h"

#include <algorithm>

namespace fenwary::downloadmanager {

namespace {
constexpr std::chrono::milliseconds kStopPoll{200};
}  // namespace

DownloadExecutor::DownloadExecutor(size_t maxWorkers, CancelToken stop)
    : stop_(std::move(stop)), max_(std::max<size_t>(maxWorkers, 1)) {}

DownloadExecutor::~DownloadExecutor() {
  std::list<std::thread> threads;
  {
    MutexLock l(mu_);
    closing_ = true;
    wake_.notify_all();
    while (workers_ != 0) idle_.wait(l.Native());
    threads.swap(threads_);
    ended_.clear();
  }
  for (auto& t : threads) t.join();
}

void DownloadExecutor::startWorkerLocked() {
  ++workers_;
  auto it = threads_.emplace(threads_.end());
  // The slot is filled while mu_ is held; the worker names it only when it
  // ends, under mu_ again.
  *it = std::thread([this, it] { work(it); });
}

void DownloadExecutor::reapLocked(std::vector<std::thread>& out) {
  for (Thread it : ended_) {
    out.push_back(std::move(*it));
    threads_.erase(it);
  }
  ended_.clear();
}

bool DownloadExecutor::Submit(std::function<void()> task) {
  if (stop_.Cancelled()) return false;
  std::vector<std::thread> ended;
  {
    MutexLock l(mu_);
    reapLocked(ended);
    queue_.push_back(std::move(task));
    if (waiting_ > 0) {
      wake_.notify_one();
    } else if (workers_ < max_) {
      startWorkerLocked();
    }
  }
  for (auto& t : ended) t.join();
  return true;
}

void DownloadExecutor::SetMaxWorkers(size_t n) {
  std::vector<std::thread> ended;
  {
    MutexLock l(mu_);
    reapLocked(ended);
    max_ = std::max<size_t>(n, 1);
    // More work may start now; workers above the limit end on their next look.
    while (workers_ < max_ && queue_.size() > waiting_) startWorkerLocked();
    wake_.notify_all();
  }
  for (auto& t : ended) t.join();
}

size_t DownloadExecutor::Queued() {
  MutexLock l(mu_);
  return queue_.size();
}

size_t DownloadExecutor::Running() {
  MutexLock l(mu_);
  return running_;
}

size_t DownloadExecutor::Workers() {
  MutexLock l(mu_);
  return workers_;
}

bool DownloadExecutor::WaitIdleFor(std::chrono::nanoseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  MutexLock l(mu_);
  while (!queue_.empty() || running_ != 0)
    if (idle_.wait_until(l.Native(), deadline) == std::cv_status::timeout) break;
  return queue_.empty() && running_ == 0;
}

void DownloadExecutor::work(Thread self) {
  MutexLock l(mu_);
  for (;;) {
    // Above the limit (after it was lowered), or stopped with nothing left.
    if (workers_ > max_ || (queue_.empty() && (closing_ || stop_.Cancelled()))) break;
    if (queue_.empty()) {
      ++waiting_;
      // The token is polled: a callback on it could outlive the executor.
      const auto until = std::chrono::steady_clock::now() + kStopPoll;
      while (queue_.empty() && !closing_ && !stop_.Cancelled() && workers_ <= max_)
        if (wake_.wait_until(l.Native(), until) == std::cv_status::timeout) break;
      --waiting_;
      continue;
    }
    std::function<void()> task = std::move(queue_.front());
    queue_.pop_front();
    ++running_;
    l.Unlock();
    task();
    task = nullptr;
    l.Lock();
    --running_;
    if (queue_.empty() && running_ == 0) idle_.notify_all();
  }
  --workers_;
  ended_.push_back(self);
  idle_.notify_all();
}

DownloadExecutorPtr DefaultDownloadExecutor(const CancelToken& stop) {
  // Never destroyed: downloads may still run while the process ends.
  static auto* executor =
      new DownloadExecutorPtr(std::make_shared<DownloadExecutor>(kDefaultMaxConcurrentDownloads, stop));
  return *executor;
}

}  // namespace fenwary::downloadmanager
