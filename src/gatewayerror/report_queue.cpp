/*
 * Drains a bounded FIFO of error reports through the injected sender on one worker thread, which
 * the first Post starts. Post appends under mu_. Run waits on cv_ and sends each report outside
 * the lock. Stop sets stopping_, discards waiting reports and joins the worker.
 */
#include "src/gatewayerror/report_queue.h"

#include "common/runtime/crash.h"
#include "src/app/app.h"

namespace fenwary::gatewayerror {

namespace {
const std::string& kTx = app::ServiceName;
}

// A capacity of 0 becomes 1, so a full queue still has room for the new report after eviction.
ReportQueue::ReportQueue(Sender send, logger::LogPtr log, size_t capacity)
    : send_(std::move(send)), log_(std::move(log)), capacity_(capacity == 0 ? 1 : capacity) {}

ReportQueue::~ReportQueue() { Stop(); }

void ReportQueue::Post(std::string errorMsg, std::string transactionID) {
  MutexLock l(mu_);
  if (stopping_) return;
  if (waiting_.size() >= capacity_) {
    Report old = std::move(waiting_.front());
    waiting_.pop_front();
    const uint64_t dropped = ++dropped_;
    // Unlocked while logging, so a slow logger holds up neither posters nor the worker.
    l.Unlock();
    if (log_) {
      log_->Warn(kTx, "error report queue full: dropped the oldest waiting report (%d dropped so far): %s", dropped,
                 old.errorMsg);
    }
    l.Lock();
    // Stop may have run while unlocked; the new report is then discarded.
    if (stopping_) return;
  }
  waiting_.push_back(Report{std::move(errorMsg), std::move(transactionID)});
  if (!thread_.joinable()) {
    thread_ = std::thread([this] { run(); });
  }
  cv_.notify_one();
}

void ReportQueue::Stop() {
  // A second Stop waits here until the first has joined the worker.
  MutexLock s(stopMu_);
  size_t left = 0;
  std::thread t;
  {
    MutexLock l(mu_);
    if (!stopping_) {
      stopping_ = true;
      left = waiting_.size();
      dropped_ += left;
      waiting_.clear();
    }
    t.swap(thread_);
    cv_.notify_all();
  }
  if (left > 0 && log_) log_->Warn(kTx, "stopping: %d waiting error reports dropped", left);
  if (t.joinable()) t.join();
}

uint64_t ReportQueue::Dropped() {
  MutexLock l(mu_);
  return dropped_;
}

void ReportQueue::run() {
  for (;;) {
    Report r;
    {
      MutexLock l(mu_);
      while (!stopping_ && waiting_.empty()) cv_.wait(l.Native());
      // Stop clears the queue, so once stopping the worker finishes what it took and returns.
      if (waiting_.empty()) return;
      r = std::move(waiting_.front());
      waiting_.pop_front();
    }
    Guard([&] { send_(r.errorMsg, r.transactionID); },
          [&](const std::string& what, const std::string& stack) {
            if (log_) log_->Error(kTx, "ErrorReportPanic", "panic sending error report: %v\n%s",
                                  what, strfmt::Verbatim{stack});
          });
  }
}

}  // namespace fenwary::gatewayerror
