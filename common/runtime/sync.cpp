/*
 * Implements the cancellation tree and the task counter. Each token's State keeps its flag,
 * pending callbacks and weak links to derived tokens under one mutex; Cancel sets the flag, takes
 * the callbacks and children out under the lock, then wakes waiters, cancels the children and runs
 * the callbacks with no lock held.
 */
#include "common/runtime/sync.h"

#include <cstdio>

namespace fenwary {

struct CancelToken::State {
  Mutex mu;
  std::condition_variable cv;
  bool cancelled GUARDED_BY(mu) = false;
  std::vector<std::function<void()>> callbacks GUARDED_BY(mu);
  // Weak links, so the parent's list does not keep a dropped child token alive.
  std::vector<std::weak_ptr<State>> children GUARDED_BY(mu);
};

CancelToken CancelToken::Root() { return CancelToken(std::make_shared<State>()); }

CancelToken CancelToken::Derive() const {
  auto child = std::make_shared<State>();
  bool already = false;
  {
    MutexLock l(s_->mu);
    if (s_->cancelled) {
      already = true;
    } else {
      // Drop expired children so long-lived parents do not grow.
      auto& ch = s_->children;
      std::erase_if(ch, [](const std::weak_ptr<State>& w) { return w.expired(); });
      ch.push_back(child);
    }
  }
  CancelToken t(child);
  // A child of an already cancelled parent is cancelled here, after the parent's lock is released,
  // so the parent's and child's locks are not held together.
  if (already) t.Cancel();
  return t;
}

void CancelToken::Cancel() const {
  std::vector<std::function<void()>> cbs;
  std::vector<std::weak_ptr<State>> children;
  {
    MutexLock l(s_->mu);
    if (s_->cancelled) return;
    s_->cancelled = true;
    // Taken out under the lock, so these callbacks and children are used by this call alone; an
    // OnCancel that arrives afterwards sees the flag and runs its function itself.
    cbs.swap(s_->callbacks);
    children.swap(s_->children);
  }
  s_->cv.notify_all();
  for (auto& w : children)
    if (auto c = w.lock()) CancelToken(c).Cancel();
  for (auto& f : cbs) f();
}

bool CancelToken::Cancelled() const {
  MutexLock l(s_->mu);
  return s_->cancelled;
}

void CancelToken::Wait() const {
  MutexLock l(s_->mu);
  while (!s_->cancelled) s_->cv.wait(l.Native());
}

bool CancelToken::WaitFor(std::chrono::nanoseconds d) const {
  const auto deadline = std::chrono::steady_clock::now() + d;
  MutexLock l(s_->mu);
  while (!s_->cancelled)
    if (s_->cv.wait_until(l.Native(), deadline) == std::cv_status::timeout) break;
  return s_->cancelled;
}

void CancelToken::OnCancel(std::function<void()> fn) const {
  {
    MutexLock l(s_->mu);
    if (!s_->cancelled) {
      s_->callbacks.push_back(std::move(fn));
      return;
    }
  }
  fn();
}

std::string CancelToken::ToString() const {
  char buf[64];
  std::snprintf(buf, sizeof buf, "cancel-token(%p)%s", static_cast<void*>(s_.get()),
                Cancelled() ? " cancelled" : "");
  return buf;
}

void WaitGroup::Add(int n) {
  MutexLock l(mu_);
  count_ += n;
  // A count pushed below zero is clamped to zero, and reaching zero wakes every waiter.
  if (count_ <= 0) {
    count_ = 0;
    cv_.notify_all();
  }
}

void WaitGroup::Wait() {
  MutexLock l(mu_);
  while (count_ != 0) cv_.wait(l.Native());
}

bool WaitGroup::WaitFor(std::chrono::nanoseconds d) {
  const auto deadline = std::chrono::steady_clock::now() + d;
  MutexLock l(mu_);
  while (count_ != 0)
    if (cv_.wait_until(l.Native(), deadline) == std::cv_status::timeout) break;
  return count_ == 0;
}

int WaitGroup::Count() {
  MutexLock l(mu_);
  return count_;
}

}  // namespace fenwary
