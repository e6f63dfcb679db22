// Concurrency primitives shared by every module.
//
//  CancelToken: a cancellation token. Tokens form a tree: cancelling one
//    cancels every token derived from it. Cheap to copy (shared state), safe
//    from any thread. Waiting is bounded by the caller.
//  WaitGroup: a counter of running tasks that can be awaited.
//  Channel<T>: a bounded blocking queue (capacity >= 1) with a close.
//  StripedMutex<N>: N mutexes picked by the hash of a key, for per-key
//    exclusion without a lock per key.
#pragma once

#include <chrono>
#include <condition_variable>
#include <array>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "common/runtime/thread_annotations.h"

namespace fenwary {

class CancelToken {
 public:
  // A fresh root token, not cancelled.
  static CancelToken Root();
  // A token cancelled when this one is, or by its own Cancel().
  CancelToken Derive() const;

  void Cancel() const;
  bool Cancelled() const;
  // Blocks until cancelled.
  void Wait() const;
  // Blocks until cancelled or the time has passed; true when cancelled.
  bool WaitFor(std::chrono::nanoseconds d) const;
  // Runs `fn` once on cancellation (at once, on this thread, if already
  // cancelled). Callbacks run on the cancelling thread without locks held.
  void OnCancel(std::function<void()> fn) const;
  // Text form used in log lines.
  std::string ToString() const;

 private:
  struct State;
  explicit CancelToken(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

class WaitGroup {
 public:
  void Add(int n = 1);
  void Done() { Add(-1); }
  void Wait();
  bool WaitFor(std::chrono::nanoseconds d);
  int Count();

 private:
  Mutex mu_;
  std::condition_variable cv_;
  int count_ GUARDED_BY(mu_) = 0;
};

template <class T>
class Channel {
 public:
  explicit Channel(size_t capacity) : cap_(capacity == 0 ? 1 : capacity) {}

  // Blocks while full. False when the channel is closed.
  bool Send(T v) EXCLUDES(mu_) {
    MutexLock l(mu_);
    while (!closed_ && q_.size() >= cap_) not_full_.wait(l.Native());
    if (closed_) return false;
    q_.push_back(std::move(v));
    not_empty_.notify_one();
    return true;
  }
  bool TrySend(T v) EXCLUDES(mu_) {
    MutexLock l(mu_);
    if (closed_ || q_.size() >= cap_) return false;
    q_.push_back(std::move(v));
    not_empty_.notify_one();
    return true;
  }
  // Blocks while empty; nullopt once closed and drained.
  std::optional<T> Receive() EXCLUDES(mu_) {
    MutexLock l(mu_);
    while (!closed_ && q_.empty()) not_empty_.wait(l.Native());
    return PopLocked();
  }
  std::optional<T> ReceiveFor(std::chrono::nanoseconds d) EXCLUDES(mu_) {
    const auto deadline = std::chrono::steady_clock::now() + d;
    MutexLock l(mu_);
    while (!closed_ && q_.empty())
      if (not_empty_.wait_until(l.Native(), deadline) == std::cv_status::timeout) break;
    return PopLocked();
  }
  std::optional<T> TryReceive() EXCLUDES(mu_) {
    MutexLock l(mu_);
    return PopLocked();
  }
  void Close() EXCLUDES(mu_) {
    MutexLock l(mu_);
    closed_ = true;
    not_empty_.notify_all();
    not_full_.notify_all();
  }
  bool Closed() EXCLUDES(mu_) {
    MutexLock l(mu_);
    return closed_;
  }
  size_t Size() EXCLUDES(mu_) {
    MutexLock l(mu_);
    return q_.size();
  }
  size_t Capacity() const { return cap_; }

 private:
  std::optional<T> PopLocked() REQUIRES(mu_) {
    if (q_.empty()) return std::nullopt;
    T v = std::move(q_.front());
    q_.pop_front();
    not_full_.notify_one();
    return v;
  }
  const size_t cap_;
  Mutex mu_;
  std::condition_variable not_empty_, not_full_;
  std::deque<T> q_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
};

template <size_t N>
class StripedMutex {
 public:
  // Two keys may share a mutex: never hold two at once.
  Mutex& For(std::string_view key) { return stripes_[std::hash<std::string_view>{}(key) % N]; }

 private:
  std::array<Mutex, N> stripes_;
};

}  // namespace fenwary
