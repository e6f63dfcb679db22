#include "src/app/interrupt.h"

#include <pthread.h>
#include <signal.h>

namespace fenwary::app {
namespace {

sigset_t InterruptSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  // Service managers stop a process with SIGTERM: the same orderly stop.
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

void BlockInterrupt() {
  sigset_t set = InterruptSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

InterruptSubscription::InterruptSubscription(CancelToken token) {
  BlockInterrupt();
  th_ = std::thread([this, token] {
    sigset_t set = InterruptSet();
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) != 0) continue;
      if (withdrawn_.load()) return;
      token.Cancel();
      return;
    }
  });
}

InterruptSubscription::~InterruptSubscription() { Withdraw(); }

void InterruptSubscription::Withdraw() {
  if (withdrawn_.exchange(true)) return;
  if (th_.joinable()) {
    // Wakes the waiting thread; if it already ended, the signal is dropped
    // with it.
    pthread_kill(th_.native_handle(), SIGINT);
    th_.join();
  }
}

}  // namespace fenwary::app
