/*
 * Starts, stops and reaps the worker threads of one generation. Start spawns the server loop
 * first, so it holds tasks_[0], and then each non-empty loop. Every thread runs under Guard and
 * lowers its task's WaitGroup when it ends, so Stop can wait with a deadline and Ended can poll
 * without joining. Stop cancels token_, waits for the loops, then cancels serverToken_ and waits
 * for the server. The destructor cancels both tokens and joins every thread, including release
 * threads that the server spawns.
 */
#include "src/handler/generation.h"

#include "common/runtime/crash.h"
#include "common/runtime/timeutil.h"
#include "src/app/app.h"

namespace fenwary::handler {

Generation::Generation(uint64_t number, model::ConfigPtr cfg, GenerationLoops loops, logger::LogPtr log,
                       const CancelToken& parent, std::shared_ptr<WaitGroup> serverWait,
                       GenerationOptions options)
    : number_(number),
      cfg_(std::move(cfg)),
      loops_(std::move(loops)),
      log_(std::move(log)),
      options_(options),
      serverWait_(std::move(serverWait)),
      token_(parent.Derive()),
      serverToken_(parent.Derive()) {}

Generation::~Generation() {
  token_.Cancel();
  serverToken_.Cancel();
  std::vector<std::shared_ptr<Task>> tasks;
  {
    MutexLock l(mu_);
    // Joined outside the lock, because the server thread calls spawn, which locks mu_, while it is
    // being joined.
    tasks = tasks_;
  }
  for (auto& t : tasks) {
    if (t->th.joinable()) t->th.join();
  }
  // The server's release may have been added while joining.
  MutexLock l(mu_);
  // A second pass picks up release tasks added during the first; threads already joined are no
  // longer joinable.
  for (auto& t : tasks_) {
    if (t->th.joinable()) t->th.join();
  }
}

void Generation::spawn(std::string name, std::function<void()> body, bool awaited) {
  auto t = std::make_shared<Task>();
  t->name = std::move(name);
  t->awaited = awaited;
  t->running = std::make_shared<WaitGroup>();
  // Counted before the thread exists, so Stop and Ended never see a finished count for a task not
  // yet started.
  t->running->Add(1);
  // Holding mu_ while starting and recording the thread keeps tasks_ in spawn order, with the
  // server first.
  MutexLock l(mu_);
  t->th = std::thread([log = log_, name = t->name, running = t->running, body = std::move(body)] {
    Guard(body, [&](const std::string& what, const std::string& stack) {
      log->Error(app::ServiceName, "WorkerFailed", "panic in %s, Error: %v, stack trace is %s",
                 name, what, strfmt::Verbatim{stack});
    });
    running->Done();
  });
  tasks_.push_back(std::move(t));
}

void Generation::Start() {
  // A second Start does nothing.
  if (started_) return;
  started_ = true;
  if (loops_.HTTPServer) {
    // Counted before the thread exists, so a stop right after this waits
    // for this server too.
    if (serverWait_) serverWait_->Add(1);
    spawn("startServer", [this] {
      serve();
      if (serverWait_) serverWait_->Done();
    });
  }
  const std::pair<const char*, const GenerationLoops::Loop*> loops[] = {
      {"WriteToLocalDB", &loops_.WriteBack},
      {"UpdatePackageServeCount", &loops_.ServeCounts},
      {"ResumeDownloads", &loops_.Resume},
      {"CleanStaleDownloads", &loops_.Cleanup},
      {"Scrub", &loops_.Scrub},
  };
  for (const auto& [name, loop] : loops) {
    // The loop is reached through a pointer into loops_, which lives as long as the generation;
    // the destructor joins every thread before loops_ goes.
    if (*loop) spawn(name, [loop, token = token_] { (*loop)(token); });
  }
}

void Generation::serve() {
  for (;;) {
    std::shared_ptr<void> keep;
    // A normal return ends serve; only a crash leads to the restart below.
    const bool ended = Guard([&] { keep = loops_.HTTPServer(serverToken_); },
                             [&](const std::string& what, const std::string& stack) {
                               log_->Error(app::ServiceName, "StartServerFailed",
                                           "panic in startServer, Error: %v, stack trace is %s",
                                           what, strfmt::Verbatim{stack});
                             });
    // The release thread holds the only reference, so the wait for requests
    // in flight happens there and never on this thread.
    if (keep) spawn("release of the package HTTP server", [k = std::move(keep)]() mutable { k.reset(); }, false);
    // After a crash, the server restarts once serverRestartPause has passed, unless serverToken_
    // is cancelled during the pause.
    if (ended || serverToken_.WaitFor(options_.serverRestartPause)) return;
    log_->Info(app::ServiceName, "starting the package HTTP server again after its crash");
  }
}

bool Generation::await(Task& t, std::chrono::steady_clock::time_point until) {
  // Clamped at zero: once the deadline has passed, the wait only checks whether the task has
  // ended.
  const auto left = until - std::chrono::steady_clock::now();
  if (t.running->WaitFor(left > left.zero() ? left : left.zero())) {
    // Joined only once finished, so this never blocks; a task still running stays joinable for the
    // destructor.
    if (t.th.joinable()) t.th.join();
    return true;
  }
  log_->Error(app::ServiceName, "WorkerNotStopped", "%s of generation %d did not stop within %v; left running",
              t.name, number_, DurationString(options_.stopBound));
  return false;
}

bool Generation::Stop() {
  std::vector<std::shared_ptr<Task>> tasks;
  {
    MutexLock l(mu_);
    tasks = tasks_;
  }
  bool all = true;
  token_.Cancel();
  // All loops share one deadline. With stopBound at 10 s, a loop that takes 8 s leaves 2 s for the
  // rest. The server gets a fresh bound of its own.
  const auto loopsUntil = std::chrono::steady_clock::now() + options_.stopBound;
  // tasks[0] is the server when there is one; releases are not waited for.
  const bool hasServer = static_cast<bool>(loops_.HTTPServer);
  // Skipping index 0 relies on Start spawning the server first.
  for (size_t i = hasServer ? 1 : 0; i < tasks.size(); ++i) {
    if (!tasks[i]->awaited) continue;
    all = await(*tasks[i], loopsUntil) && all;
  }
  serverToken_.Cancel();
  // Before Start, tasks is empty and nothing is awaited.
  if (hasServer && !tasks.empty()) {
    all = await(*tasks[0], std::chrono::steady_clock::now() + options_.stopBound) && all;
  }
  return all;
}

bool Generation::Ended() {
  MutexLock l(mu_);
  for (auto& t : tasks_) {
    // Release tasks count too, so Ended holds only once the old server object has been released.
    if (t->running->Count() != 0) return false;
  }
  return true;
}

}  // namespace fenwary::handler
