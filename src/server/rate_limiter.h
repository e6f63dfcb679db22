// Token-bucket rate limiter in front of HTTP handlers.
//
// One bucket per key, capacity max(1, M) tokens, refilled continuously at M
// tokens per second; new buckets start full, each request takes one token or
// is refused at once. M <= 0 means no limit.
//
// Keys (`LimitKey`): client IP "|" URL path, except that every path of the
// "/download/" subtree shares the key "<ip>|/download/" (a varied suffix
// must not buy a fresh budget), and a key longer than kMaxKeyBytes holds a
// digest of the path instead of the path.
//
// The store is bounded: at most `maxBuckets` buckets. A new key in a full
// store first drops the buckets that have refilled completely (a fresh
// bucket would be identical, so nothing is lost; this scan runs at most once
// per maxBuckets/8 new keys), and then the least recently used bucket. A
// sweep at most once a minute drops refilled buckets too.
//
// Thread safety: all operations may be called from any thread; one lock
// (mu_) guards the store, held for the lookup-or-insert and the take.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/runtime/thread_annotations.h"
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

// Longest key kept; longer ones are keyed by a digest of the path.
inline constexpr size_t kMaxKeyBytes = 256;

// The limiter's key for a request from `ip` for `path`.
std::string LimitKey(std::string_view ip, std::string_view path);

class RateLimiter {
 public:
  static constexpr std::chrono::hours kDefaultTTL{87600};
  static constexpr std::chrono::seconds kSweepEvery{60};
  static constexpr size_t kMaxBuckets = 100000;

  explicit RateLimiter(double maxPerSecond, MonoClock clock = SteadyClock(),
                       size_t maxBuckets = kMaxBuckets);

  // True when the request identified by `key` may pass.
  bool Allow(const std::string& key);
  // Number of buckets held (for tests).
  size_t SizeForTest();

  // Wraps `next`: sets the rate-limit headers, then either calls `next` or
  // replies 429.
  Handler Limit(Handler next);

 private:
  struct Entry {
    std::string key;
    TokenBucket bucket;
    int64_t expiresNs;
  };
  using Lru = std::list<Entry>;  // most recently used first
  void sweepLocked(int64_t nowNs) REQUIRES(mu_);
  void eraseLocked(Lru::iterator it) REQUIRES(mu_);
  // Makes room for one more bucket.
  void evictLocked(int64_t nowNs) REQUIRES(mu_);

  const double max_;
  const MonoClock clock_;
  const size_t maxBuckets_;
  Mutex mu_;
  Lru lru_ GUARDED_BY(mu_);
  std::unordered_map<std::string_view, Lru::iterator> index_ GUARDED_BY(mu_);  // keys point into lru_
  int64_t nextSweepNs_ GUARDED_BY(mu_);
  size_t newSinceScan_ GUARDED_BY(mu_) = 0;
};

}  // namespace fenwary::server
