#include "src/downloadmanager/tasks.h"

namespace fenwary::downloadmanager {

TaskGroup::~TaskGroup() {
  std::list<std::thread> all;
  {
    MutexLock l(mu_);
    while (running_ != 0) idle_.wait(l.Native());
    all.swap(threads_);
    ended_.clear();
  }
  for (auto& t : all) {
    if (t.joinable()) t.join();
  }
}

void TaskGroup::reapLocked(std::vector<std::thread>& out) {
  for (auto it : ended_) {
    out.push_back(std::move(*it));
    threads_.erase(it);
  }
  ended_.clear();
}

void TaskGroup::Go(std::function<void()> task) {
  std::vector<std::thread> finished;
  {
    MutexLock l(mu_);
    reapLocked(finished);
    ++running_;
    auto it = threads_.emplace(threads_.end());
    // The slot is filled while mu_ is held; the thread only names it when it
    // ends, under mu_ again.
    *it = std::thread([this, it, task = std::move(task)] {
      task();
      MutexLock end(mu_);
      ended_.push_back(it);
      if (--running_ == 0) idle_.notify_all();
    });
  }
  for (auto& t : finished) t.join();
}

bool TaskGroup::WaitIdleFor(std::chrono::nanoseconds timeout) {
  std::vector<std::thread> finished;
  bool idle;
  {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    MutexLock l(mu_);
    while (running_ != 0)
      if (idle_.wait_until(l.Native(), deadline) == std::cv_status::timeout) break;
    idle = running_ == 0;
    reapLocked(finished);
  }
  for (auto& t : finished) t.join();
  return idle;
}

int TaskGroup::Running() {
  MutexLock l(mu_);
  return running_;
}

TaskGroup& BackgroundTasks() {
  // Never destroyed: tasks may still run while the process ends.
  static TaskGroup* group = new TaskGroup();
  return *group;
}

}  // namespace fenwary::downloadmanager
