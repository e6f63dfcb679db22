// The interrupt subscription of start-up: the first SIGINT or SIGTERM
// cancels the main token; later ones are absorbed.
//
// Both signals must be blocked in every thread (BlockInterrupt, called first thing
// in main, before any thread exists, so every later thread inherits the
// mask); the subscription's own thread takes it with sigwait. Withdraw (or
// the destructor) ends that thread; SIGINT stays blocked, so an interrupt
// during the wind-down changes nothing.
#pragma once

#include <atomic>
#include <thread>

#include "common/runtime/sync.h"

namespace fenwary::app {

// Blocks SIGINT and SIGTERM in the calling thread and in every thread it
// creates later.
void BlockInterrupt();

class InterruptSubscription {
 public:
  explicit InterruptSubscription(CancelToken token);
  ~InterruptSubscription();
  InterruptSubscription(const InterruptSubscription&) = delete;
  InterruptSubscription& operator=(const InterruptSubscription&) = delete;

  // Idempotent; returns once the subscription's thread has ended.
  void Withdraw();

 private:
  std::atomic<bool> withdrawn_{false};
  std::thread th_;
};

}  // namespace fenwary::app
