#include "src/server/rate_limiter.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace fenwary::server {

namespace {
constexpr int64_t kNsPerSec = 1000000000;
}

MonoClock SteadyClock() {
  return [] {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  };
}

double TokenBucket::level(int64_t nowNs) const {
  const int64_t elapsed = std::max<int64_t>(0, nowNs - last_);
  return std::min(capacity_, tokens_ + rate_ * static_cast<double>(elapsed) / kNsPerSec);
}

bool TokenBucket::Take(int64_t nowNs) {
  tokens_ = level(nowNs);
  last_ = std::max(last_, nowNs);
  if (tokens_ < 1.0) return false;
  tokens_ -= 1.0;
  return true;
}

bool TokenBucket::Full(int64_t nowNs) const { return level(nowNs) >= capacity_; }

RateLimiter::RateLimiter(double maxPerSecond, MonoClock clock)
    : max_(maxPerSecond), clock_(std::move(clock)) {
  nextSweepNs_ = clock_() + std::chrono::nanoseconds(kSweepEvery).count();
}

bool RateLimiter::Allow(const std::string& key) {
  if (max_ <= 0) return true;
  const int64_t now = clock_();
  std::lock_guard<std::mutex> l(mu_);
  if (now >= nextSweepNs_) sweepLocked(now);
  auto it = buckets_.find(key);
  if (it == buckets_.end()) {
    const double capacity = std::max(1.0, std::trunc(max_));
    it = buckets_
             .emplace(key, Entry{TokenBucket(max_, capacity, now),
                                 now + std::chrono::nanoseconds(kDefaultTTL).count()})
             .first;
  }
  return it->second.bucket.Take(now);
}

void RateLimiter::sweepLocked(int64_t nowNs) {
  std::erase_if(buckets_, [&](const auto& kv) {
    return kv.second.expiresNs <= nowNs || kv.second.bucket.Full(nowNs);
  });
  nextSweepNs_ = nowNs + std::chrono::nanoseconds(kSweepEvery).count();
}

size_t RateLimiter::SizeForTest() {
  std::lock_guard<std::mutex> l(mu_);
  return buckets_.size();
}

Handler RateLimiter::Limit(Handler next) {
  char limitText[64];
  std::snprintf(limitText, sizeof limitText, "%.2f", max_);
  return [this, next = std::move(next), limit = std::string(limitText)](ResponseWriter& w,
                                                                      const Request& r) {
    Header& h = w.Headers();
    h.Set("X-Rate-Limit-Limit", limit);
    h.Set("X-Rate-Limit-Duration", "1");
    h.Set("X-Rate-Limit-Request-Forwarded-For", r.Headers.Get("X-Forwarded-For"));
    h.Set("X-Rate-Limit-Request-Remote-Addr", r.RemoteAddr);
    if (!Allow(r.RemoteIP() + "|" + r.Path)) {
      h.Set("Content-Type", "text/plain; charset=utf-8");
      w.WriteHeader(429);
      w.Write("You have reached maximum request limit.");
      return;
    }
    next(w, r);
  };
}

}  // namespace fenwary::server
