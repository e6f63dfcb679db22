#include "src/downloadmanager/executor.h"

#include <algorithm>

namespace fenwary::downloadmanager {

namespace {
constexpr std::chrono::milliseconds kStopPoll{200};
}  // namespace

DownloadExecutor::DownloadExecutor(size_t maxWorkers, CancelToken stop)
    : stop_(std::move(stop)), max_(std::max<size_t>(maxWorkers, 1)) {}

DownloadExecutor::~DownloadExecutor() {
  std::vector<std::thread> threads;
  {
    MutexLock l(mu_);
    closing_ = true;
    wake_.notify_all();
    while (workers_ != 0) idle_.wait(l.Native());
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
}

bool DownloadExecutor::Submit(std::function<void()> task) {
  if (stop_.Cancelled()) return false;
  MutexLock l(mu_);
  queue_.push_back(std::move(task));
  if (waiting_ > 0) {
    wake_.notify_one();
  } else if (workers_ < max_) {
    ++workers_;
    threads_.emplace_back([this] { work(); });
  }
  return true;
}

void DownloadExecutor::SetMaxWorkers(size_t n) {
  MutexLock l(mu_);
  max_ = std::max<size_t>(n, 1);
  // More work may start now; workers above the limit end on their next look.
  while (workers_ < max_ && queue_.size() > waiting_) {
    ++workers_;
    threads_.emplace_back([this] { work(); });
  }
  wake_.notify_all();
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

void DownloadExecutor::work() {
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
  idle_.notify_all();
  // The thread object stays in threads_ and is joined by the destructor; a
  // worker that ends early is a rare event (a lowered limit or a stop).
}

DownloadExecutorPtr DefaultDownloadExecutor(const CancelToken& stop) {
  // Never destroyed: downloads may still run while the process ends.
  static auto* executor =
      new DownloadExecutorPtr(std::make_shared<DownloadExecutor>(kDefaultMaxConcurrentDownloads, stop));
  return *executor;
}

}  // namespace fenwary::downloadmanager
