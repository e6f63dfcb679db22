/*
 * Deduplicates probes by URL through byUrl_ and queues new jobs in waiting_. It grows threads up
 * to maxRunning_, each looping in run(). The probe runs without the lock; the callbacks are then
 * moved out under it and called outside it. cancelled_ ends intake and the threads' waits, and
 * idle_ counts the threads parked on cv_.
 */
#include "src/server/probe_executor.h"

#include "common/runtime/crash.h"
#include "src/app/app.h"

namespace fenwary::server {

// A maxRunning below 1 becomes 1, so a thread can always start. A maxWaiting of 0 refuses every
// URL not already known.
ProbeExecutor::ProbeExecutor(Probe probe, logger::LogPtr log, int maxRunning, size_t maxWaiting)
    : probe_(std::move(probe)), log_(std::move(log)), maxRunning_(maxRunning < 1 ? 1 : maxRunning),
      maxWaiting_(maxWaiting) {}

ProbeExecutor::~ProbeExecutor() {
  Cancel();
  Join();
}

void ProbeExecutor::Submit(const std::string& url, Callback cb) {
  MutexLock l(mu_);
  if (cancelled_) return;  // `cb` goes uncalled
  if (auto it = byUrl_.find(url); it != byUrl_.end()) {
    it->second->callbacks.push_back(std::move(cb));
    return;
  }
  // The cap counts only waiting URLs, so an asker joining a known URL above never hits it. The
  // lock is dropped before calling cb, so the callback may call Submit again.
  if (waiting_.size() >= maxWaiting_) {
    l.Unlock();
    const Result<int64_t> busy(Errorf("too many size probes waiting (%d)", maxWaiting_));
    Guard([&] { cb(busy); }, [&](const std::string& what, const std::string& stack) {
      if (log_) log_->Error(app::ServiceName, "SizeProbePanic", "panic after a size probe: %v\n%s",
                            what, strfmt::Verbatim{stack});
    });
    return;
  }
  auto job = std::make_shared<Job>();
  job->url = url;
  job->callbacks.push_back(std::move(cb));
  byUrl_.emplace(url, job);
  waiting_.push_back(std::move(job));
  // A thread is started only when none is parked; otherwise one parked thread is woken. For
  // example, with maxRunning_ 2 and both threads busy, the job waits for whichever finishes first.
  if (idle_ == 0 && static_cast<int>(threads_.size()) < maxRunning_) {
    threads_.emplace_back([this] { run(); });
  } else {
    cv_.notify_one();
  }
}

void ProbeExecutor::Cancel() {
  std::deque<std::shared_ptr<Job>> dropped;
  {
    MutexLock l(mu_);
    cancelled_ = true;
    dropped.swap(waiting_);
    for (const auto& j : dropped) byUrl_.erase(j->url);
    cv_.notify_all();
  }
  // Callbacks are destroyed here, without the lock.
}

void ProbeExecutor::Join() {
  std::vector<std::thread> ts;
  {
    MutexLock l(mu_);
    cancelled_ = true;
    cv_.notify_all();
    ts.swap(threads_);
  }
  for (auto& t : ts) t.join();
}

int ProbeExecutor::RunningForTest() {
  MutexLock l(mu_);
  return running_;
}

void ProbeExecutor::run() {
  MutexLock l(mu_);
  for (;;) {
    ++idle_;
    while (!cancelled_ && waiting_.empty()) cv_.wait(l.Native());
    --idle_;
    // The thread ends only when the queue is empty. After Join without Cancel, the threads first
    // run every job still waiting.
    if (waiting_.empty()) return;  // cancelled
    std::shared_ptr<Job> job = std::move(waiting_.front());
    waiting_.pop_front();
    ++running_;
    l.Unlock();

    Result<int64_t> size(Error::New("size probe failed"));
    Guard([&] { size = probe_(job->url); },
          [&](const std::string& what, const std::string&) { size = Result<int64_t>(Error::New(what)); });

    l.Lock();
    // Askers that joined during the probe share its outcome.
    byUrl_.erase(job->url);
    std::vector<Callback> callbacks = std::move(job->callbacks);
    --running_;
    l.Unlock();
    for (auto& cb : callbacks) {
      Guard([&] { cb(size); }, [&](const std::string& what, const std::string& stack) {
        if (log_) log_->Error(app::ServiceName, "SizeProbePanic", "panic after a size probe: %v\n%s",
                              what, strfmt::Verbatim{stack});
      });
    }
    callbacks.clear();
    l.Lock();
  }
}

}  // namespace fenwary::server
