// The stop signals of the helper programs (agent core stand-in, benchmark
// servers): SIGINT and SIGTERM are blocked in the calling thread and every
// thread it starts later, so that one sigwait on the returned set decides
// when the program stops.
#pragma once

#include <signal.h>

namespace fenwary {

inline sigset_t BlockStopSignals() {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  return stop;
}

}  // namespace fenwary
