#include "common/runtime/sync.h"

#include <cstdio>

namespace fenwary {

struct CancelToken::State {
  std::mutex mu;
  std::condition_variable cv;
  bool cancelled = false;                       // guarded by mu
  std::vector<std::function<void()>> callbacks;  // guarded by mu
  std::vector<std::weak_ptr<State>> children;    // guarded by mu
};

CancelToken CancelToken::Root() { return CancelToken(std::make_shared<State>()); }

CancelToken CancelToken::Derive() const {
  auto child = std::make_shared<State>();
  bool already = false;
  {
    std::lock_guard<std::mutex> l(s_->mu);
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
  if (already) t.Cancel();
  return t;
}

void CancelToken::Cancel() const {
  std::vector<std::function<void()>> cbs;
  std::vector<std::weak_ptr<State>> children;
  {
    std::lock_guard<std::mutex> l(s_->mu);
    if (s_->cancelled) return;
    s_->cancelled = true;
    cbs.swap(s_->callbacks);
    children.swap(s_->children);
  }
  s_->cv.notify_all();
  for (auto& w : children)
    if (auto c = w.lock()) CancelToken(c).Cancel();
  for (auto& f : cbs) f();
}

bool CancelToken::Cancelled() const {
  std::lock_guard<std::mutex> l(s_->mu);
  return s_->cancelled;
}

void CancelToken::Wait() const {
  std::unique_lock<std::mutex> l(s_->mu);
  s_->cv.wait(l, [&] { return s_->cancelled; });
}

bool CancelToken::WaitFor(std::chrono::nanoseconds d) const {
  std::unique_lock<std::mutex> l(s_->mu);
  return s_->cv.wait_for(l, d, [&] { return s_->cancelled; });
}

void CancelToken::OnCancel(std::function<void()> fn) const {
  {
    std::lock_guard<std::mutex> l(s_->mu);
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
  std::lock_guard<std::mutex> l(mu_);
  count_ += n;
  if (count_ <= 0) {
    count_ = 0;
    cv_.notify_all();
  }
}

void WaitGroup::Wait() {
  std::unique_lock<std::mutex> l(mu_);
  cv_.wait(l, [&] { return count_ == 0; });
}

bool WaitGroup::WaitFor(std::chrono::nanoseconds d) {
  std::unique_lock<std::mutex> l(mu_);
  return cv_.wait_for(l, d, [&] { return count_ == 0; });
}

int WaitGroup::Count() {
  std::lock_guard<std::mutex> l(mu_);
  return count_;
}

}  // namespace fenwary
