// Error reports sent in the background, one at a time and in the order they
// were posted, so that whoever reports (a request handler) never waits for
// the agent core.
//
// At most `capacity` reports wait; posting to a full queue drops the oldest
// waiting report and logs the drop, with the number dropped so far, at
// WARN. Each report is bounded by the sender's own limits (the one-minute
// dial and reply time-outs of GatewayError). Stop drops what still waits
// (logged at WARN when anything is dropped) and waits for the report in
// progress; the destructor stops. Post and Stop are safe from any thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "common/logger/log.h"
#include "common/runtime/thread_annotations.h"

namespace fenwary::gatewayerror {

class ReportQueue {
 public:
  // Sends one report and deals with its outcome.
  using Sender = std::function<void(const std::string& errorMsg, const std::string& transactionID)>;
  static constexpr size_t kDefaultCapacity = 128;

  ReportQueue(Sender send, logger::LogPtr log, size_t capacity = kDefaultCapacity);
  ~ReportQueue();
  ReportQueue(const ReportQueue&) = delete;
  ReportQueue& operator=(const ReportQueue&) = delete;

  // Queues a report; after Stop it is dropped.
  void Post(std::string errorMsg, std::string transactionID);
  void Stop();

  uint64_t Dropped();

 private:
  struct Report {
    std::string errorMsg;
    std::string transactionID;
  };
  void run();

  const Sender send_;
  const logger::LogPtr log_;
  const size_t capacity_;
  Mutex mu_;
  std::condition_variable cv_;
  std::deque<Report> waiting_ GUARDED_BY(mu_);
  uint64_t dropped_ GUARDED_BY(mu_) = 0;
  bool stopping_ GUARDED_BY(mu_) = false;
  Mutex stopMu_;                           // serialises Stop
  std::thread thread_ GUARDED_BY(mu_);     // started on the first Post
};

}  // namespace fenwary::gatewayerror
