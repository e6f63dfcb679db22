// One generation of the service's workers: everything that runs with one
// configuration record, from the start that follows a reload (or start-up)
// to the next reload (or the stop).
//
// The composition root (workers.cpp) builds a generation's loops from one
// record; the lifecycle starts the generation, and stops it before the next
// one starts. Every loop runs on a thread the generation owns and is bound
// to the generation's token: Stop cancels it and waits for each loop, up to
// a bound. A loop still running after the bound is logged and left to end
// on its own; the generation object then keeps its thread until it has
// ended (Ended()), so the owner reaps it later instead of detaching it.
//
// Stop ends the other loops before the package HTTP server, so the server
// is the last thing of a generation to go and the next one's server the
// first thing to start; the listening socket passes from one to the other
// when host and port stay the same (server::ListenerHandoff), so the
// package port never closes for a reload.
//
// A crash (exception) of the package HTTP server is logged with its code and
// the server is started again after a pause; a server that cannot listen
// returns normally and stays down until the next generation.
//
// Start, Stop, Ended are called by one owner thread; the loops touch only
// what their closures hold.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/logger/log.h"
#include "common/runtime/sync.h"
#include "src/model/config.h"

namespace fenwary::handler {

// What one generation runs. An empty entry is skipped.
struct GenerationLoops {
  using Loop = std::function<void(const CancelToken&)>;

  // Serves until the token is cancelled; returns at once when it cannot
  // listen. Returns what must outlive the listener (the server object, whose
  // destruction waits for requests in flight); the generation releases it
  // on a thread of its own, so the next generation need not wait for it.
  std::function<std::shared_ptr<void>(const CancelToken&)> HTTPServer;
  Loop WriteBack;    // periodic write-back of the catalogue
  Loop ServeCounts;  // serve-count consumer
  Loop Resume;       // resumption of unfinished downloads (ends by itself)
  Loop Cleanup;      // stale-download loop
  Loop Scrub;        // re-hashing of the downloaded packages
};

struct GenerationOptions {
  // How long Stop waits for a loop before logging it and moving on.
  std::chrono::nanoseconds stopBound = std::chrono::seconds(10);
  // Pause before a crashed package HTTP server is started again.
  std::chrono::nanoseconds serverRestartPause = std::chrono::seconds(1);
};

class Generation {
 public:
  // `serverWait` (may be null) is held while the server loop runs.
  Generation(uint64_t number, model::ConfigPtr cfg, GenerationLoops loops, logger::LogPtr log,
             const CancelToken& parent, std::shared_ptr<WaitGroup> serverWait, GenerationOptions options = {});
  // Waits for every thread of the generation; call it once Ended() holds (or
  // accept the wait).
  ~Generation();
  Generation(const Generation&) = delete;
  Generation& operator=(const Generation&) = delete;

  // Launches the loops, the package HTTP server first.
  void Start();
  // Cancels the loops, waits for each up to the bound (the server last) and
  // logs those still running. True when every loop has ended.
  bool Stop();
  // True once every thread of the generation (loops and the release of the
  // server) has ended.
  bool Ended();

  uint64_t Number() const { return number_; }
  const model::ConfigPtr& Cfg() const { return cfg_; }

 private:
  struct Task {
    std::string name;
    std::thread th;
    std::shared_ptr<WaitGroup> running;  // 1 while the thread runs
    bool awaited = true;                 // Stop waits for it
  };
  // Runs `body` on a new owned thread under a crash guard.
  void spawn(std::string name, std::function<void()> body, bool awaited = true);
  // Waits for `t` up to `until`; logs it when it is still running.
  bool await(Task& t, std::chrono::steady_clock::time_point until);
  void serve();

  const uint64_t number_;
  const model::ConfigPtr cfg_;
  const GenerationLoops loops_;
  const logger::LogPtr log_;
  const GenerationOptions options_;
  const std::shared_ptr<WaitGroup> serverWait_;
  // The server's token is cancelled after the other loops have ended; both
  // follow the parent.
  CancelToken token_;
  CancelToken serverToken_;
  Mutex mu_;
  std::vector<std::shared_ptr<Task>> tasks_ GUARDED_BY(mu_);  // the server's task is first
  bool started_ = false;     // owner thread only
};

}  // namespace fenwary::handler
