// The process-wide group of background tasks of the download manager:
// downloads, resumed downloads, serve-count puts and the purges that follow
// a download.
//
// Every task runs on its own thread, tracked by the group: finished threads
// are joined as new tasks start and whenever someone waits. The group itself
// lives until the process ends (it is never destroyed, so a task never
// outlives it); the process ends with `_exit`, so running tasks are not
// joined then. Tests wait for the group to become idle. Safe from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

#include "common/runtime/thread_annotations.h"

namespace fenwary::downloadmanager {

class TaskGroup {
 public:
  TaskGroup() = default;
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  // Joins every thread; blocks until all tasks have ended.
  ~TaskGroup();

  // Runs `task` on a new tracked thread. The task must not throw (wrap it
  // in a crash guard); an escaping exception ends the process.
  void Go(std::function<void()> task);
  // Waits until no task is running (joining them); false on time-out.
  bool WaitIdleFor(std::chrono::nanoseconds timeout);
  // Tasks started and not yet ended.
  int Running();

 private:
  void reapLocked(std::vector<std::thread>& out) REQUIRES(mu_);

  Mutex mu_;
  std::condition_variable idle_;
  std::list<std::thread> threads_ GUARDED_BY(mu_);
  std::vector<std::list<std::thread>::iterator> ended_ GUARDED_BY(mu_);
  int running_ GUARDED_BY(mu_) = 0;
};

// The group all download-manager tasks run in.
TaskGroup& BackgroundTasks();

}  // namespace fenwary::downloadmanager
