/*
 * Ends the process directly through _exit after flushing the logger and standard output,
 * optionally first running one registered final flush with a time bound. Tests can swap the exit
 * action; the flush and the swap are guarded by one mutex.
 */
#include "src/listeners/process_exit.h"

#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>

#include "common/logger/logger.h"
#include "common/runtime/thread_annotations.h"

namespace fenwary::listeners {
namespace {

Mutex g_mu;
std::function<void(int)> g_exitForTest GUARDED_BY(g_mu);
std::function<void()> g_finalFlush GUARDED_BY(g_mu);
// Makes the flush run at most once per registration; SetFinalFlush clears it so a newly registered
// flush can run.
std::atomic<bool> g_flushed{false};

}  // namespace

void Exit(int status) {
  std::function<void(int)> fn;
  {
    MutexLock l(g_mu);
    fn = g_exitForTest;
  }
  // Only a successful exit saves the catalogue; a failing status ends the process without the
  // flush.
  if (status == 0) RunFinalFlush();
  if (fn) {
    fn(status);
    return;
  }
  (void)logger::Get()->Sync();
  std::fflush(nullptr);
  ::_exit(status);
}

void SetFinalFlush(std::function<void()> fn) {
  MutexLock l(g_mu);
  g_finalFlush = std::move(fn);
  g_flushed.store(false);
}

void RunFinalFlush(std::chrono::milliseconds bound) {
  std::function<void()> fn;
  {
    MutexLock l(g_mu);
    fn = g_finalFlush;
  }
  // The exchange lets only the first caller run the flush, even when several threads reach here
  // together.
  if (!fn || g_flushed.exchange(true)) return;
  // The flush runs on its own thread so a stuck database cannot hold the
  // process past the bound; the process ends right after either way.
  struct Done {
    Mutex mu;
    std::condition_variable cv;
    bool done GUARDED_BY(mu) = false;
  };
  // Shared ownership keeps the state alive for the detached thread after this function has timed
  // out and returned.
  auto state = std::make_shared<Done>();
  std::thread([fn, state] {
    fn();
    MutexLock l(state->mu);
    state->done = true;
    state->cv.notify_all();
  }).detach();
  const auto deadline = std::chrono::steady_clock::now() + bound;
  MutexLock l(state->mu);
  // The loop re-waits on spurious wakeups; a timeout stops waiting even though the flush may still
  // be running.
  while (!state->done)
    if (state->cv.wait_until(l.Native(), deadline) == std::cv_status::timeout) break;
}

void SetExitForTest(std::function<void(int)> fn) {
  MutexLock l(g_mu);
  g_exitForTest = std::move(fn);
}

}  // namespace fenwary::listeners
