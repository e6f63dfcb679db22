#include "src/downloadmanager/tasks.h"

namespace fenwary::downloadmanager {

TaskGroup::~TaskGroup() {
  std::list<std::thread> all;
  {
    std::unique_lock<std::mutex> l(mu_);
    idle_.wait(l, [&] { return running_ == 0; });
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
    std::lock_guard<std::mutex> l(mu_);
    reapLocked(finished);
    ++running_;
    auto it = threads_.emplace(threads_.end());
    // The slot is filled while mu_ is held; the thread only names it when it
    // ends, under mu_ again.
    *it = std::thread([this, it, task = std::move(task)] {
      task();
      std::lock_guard<std::mutex> end(mu_);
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
    std::unique_lock<std::mutex> l(mu_);
    idle = idle_.wait_for(l, timeout, [&] { return running_ == 0; });
    reapLocked(finished);
  }
  for (auto& t : finished) t.join();
  return idle;
}

int TaskGroup::Running() {
  std::lock_guard<std::mutex> l(mu_);
  return running_;
}

TaskGroup& BackgroundTasks() {
  // Never destroyed: tasks may still run while the process ends.
  static TaskGroup* group = new TaskGroup();
  return *group;
}

}  // namespace fenwary::downloadmanager
