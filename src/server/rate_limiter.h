// Token-bucket rate limiter in front of HTTP handlers.
//
// One bucket per key (client IP "|" URL path): capacity max(1, M) tokens,
// refilled continuously at M tokens per second, new buckets start full, each
// request takes one token or is refused at once. M <= 0 means no limit.
// Buckets sit in an expiring store swept at most once a minute; a bucket
// that has refilled completely is dropped by the sweep too, since a new
// bucket would be identical, which keeps the store bounded by recent keys.
//
// Thread safety: all operations may be called from any thread; one lock
// (mu_) guards the store, held for the lookup-or-insert and the take.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>

#include "src/server/http_message.h"

namespace fenwary::server {

// Monotonic clock in nanoseconds; replaceable for tests.
using MonoClock = std::function<int64_t()>;
MonoClock SteadyClock();

class TokenBucket {
 public:
  TokenBucket(double rate, double capacity, int64_t nowNs)
      : rate_(rate), capacity_(capacity), tokens_(capacity), last_(nowNs) {}
  // Takes one token when at least one is available.
  bool Take(int64_t nowNs);
  // True when the bucket would be full at `nowNs`.
  bool Full(int64_t nowNs) const;

 private:
  double level(int64_t nowNs) const;
  double rate_, capacity_, tokens_;
  int64_t last_;
};

class RateLimiter {
 public:
  static constexpr std::chrono::hours kDefaultTTL{87600};
  static constexpr std::chrono::seconds kSweepEvery{60};

  explicit RateLimiter(double maxPerSecond, MonoClock clock = SteadyClock());

  // True when the request identified by `key` may pass.
  bool Allow(const std::string& key);
  // Number of buckets held (for tests).
  size_t SizeForTest();

  // Wraps `next`: sets the rate-limit headers, then either calls `next` or
  // replies 429.
  Handler Limit(Handler next);

 private:
  struct Entry {
    TokenBucket bucket;
    int64_t expiresNs;
  };
  void sweepLocked(int64_t nowNs);

  const double max_;
  const MonoClock clock_;
  std::mutex mu_;
  std::unordered_map<std::string, Entry> buckets_;  // guarded by mu_
  int64_t nextSweepNs_;                             // guarded by mu_
};

}  // namespace fenwary::server
