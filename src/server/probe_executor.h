// Runs the size probes of new packages (a HEAD request upstream that may
// take up to its own time limit) off the request path, so that a slow or
// silent upstream holds neither network threads nor file requests.
//
// At most `maxRunning` probes run at once, on threads of this executor
// (started as needed, kept until Join). One probe per URL: a URL whose probe
// runs or waits gets the outcome of that probe for every later asker. Other
// URLs wait in arrival order, at most `maxWaiting` of them; beyond that the
// probe fails at once with an error. A probe's time limit counts from its
// start, not from its wait.
//
// Callbacks run on the probe's thread, under a crash guard. `Cancel` drops
// every waiting probe (its callbacks are destroyed without being called) and
// refuses later submissions the same way; `Join` also waits for the probes
// running. The destructor cancels and joins. Safe from any thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "common/logger/log.h"
#include "common/runtime/error.h"
#include "common/runtime/thread_annotations.h"

namespace fenwary::server {

class ProbeExecutor {
 public:
  using Probe = std::function<Result<int64_t>(const std::string& url)>;
  using Callback = std::function<void(const Result<int64_t>& size)>;
  static constexpr int kMaxRunning = 16;
  static constexpr size_t kMaxWaiting = 4096;

  ProbeExecutor(Probe probe, logger::LogPtr log, int maxRunning = kMaxRunning,
                size_t maxWaiting = kMaxWaiting);
  ~ProbeExecutor();
  ProbeExecutor(const ProbeExecutor&) = delete;
  ProbeExecutor& operator=(const ProbeExecutor&) = delete;

  void Submit(const std::string& url, Callback cb);
  void Cancel();
  void Join();

  int RunningForTest();

 private:
  struct Job {
    std::string url;
    std::vector<Callback> callbacks;
  };
  void run() EXCLUDES(mu_);

  const Probe probe_;
  const logger::LogPtr log_;
  const int maxRunning_;
  const size_t maxWaiting_;
  Mutex mu_;
  std::condition_variable cv_;
  std::unordered_map<std::string, std::shared_ptr<Job>> byUrl_ GUARDED_BY(mu_);  // waiting or running
  std::deque<std::shared_ptr<Job>> waiting_ GUARDED_BY(mu_);
  std::vector<std::thread> threads_ GUARDED_BY(mu_);
  int idle_ GUARDED_BY(mu_) = 0;
  int running_ GUARDED_BY(mu_) = 0;
  bool cancelled_ GUARDED_BY(mu_) = false;
};

}  // namespace fenwary::server
