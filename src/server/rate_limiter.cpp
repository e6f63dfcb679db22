/*
 * Pairs a TokenBucket per key with an LRU list, plus an index of string_views into that list's own
 * keys, all guarded by mu_. Allow reads the clock before locking and sweeps when one is due. It
 * then either moves a found entry to the front, or makes room and inserts a full bucket, and takes
 * one token. Limit builds each request's key and answers 429 when Allow refuses.
 */
#include "src/server/rate_limiter.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "common/checksum/checksum.h"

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

// The refill is computed, not stored: the tokens plus rate times elapsed seconds, capped at
// capacity. A reading before last_ counts as zero elapsed. For example, rate 2 with 0.5 tokens,
// 300 ms later, gives 0.5 + 0.6 = 1.1.
double TokenBucket::level(int64_t nowNs) const {
  const int64_t elapsed = std::max<int64_t>(0, nowNs - last_);
  return std::min(capacity_, tokens_ + rate_ * static_cast<double>(elapsed) / kNsPerSec);
}

bool TokenBucket::Take(int64_t nowNs) {
  tokens_ = level(nowNs);
  // last_ never moves backwards, so an earlier reading arriving late cannot credit the same
  // interval twice.
  last_ = std::max(last_, nowNs);
  if (tokens_ < 1.0) return false;
  tokens_ -= 1.0;
  return true;
}

bool TokenBucket::Full(int64_t nowNs) const { return level(nowNs) >= capacity_; }

namespace {

// LimitKey into `key` (emptied first), so a caller may reuse its storage.
void BuildLimitKey(std::string& key, std::string_view ip, std::string_view path) {
  static constexpr std::string_view kDownload = "/download/";
  if (path.starts_with(kDownload)) path = kDownload;
  key.clear();
  key.append(ip);
  key += '|';
  if (ip.size() + 1 + path.size() <= kMaxKeyBytes) {
    key.append(path);
    return;
  }
  // "#" cannot begin a request path, so a digest never meets a real path.
  key += '#';
  static const checksum::ServicePtr sha256 = checksum::GetService(checksum::SHA256()).value();
  auto digest = checksum::CalculateText(*sha256, path);
  // If hashing fails, the first 64 path bytes take the digest's place. The key stays bounded, but
  // long paths with the same start then share a bucket.
  key += digest.ok() ? digest.value() : std::string(path.substr(0, 64));
  if (key.size() > kMaxKeyBytes) key.resize(kMaxKeyBytes);  // an absurdly long ip
}

}  // namespace

std::string LimitKey(std::string_view ip, std::string_view path) {
  std::string key;
  BuildLimitKey(key, ip, path);
  return key;
}

RateLimiter::RateLimiter(double maxPerSecond, MonoClock clock, size_t maxBuckets)
    : max_(maxPerSecond), clock_(std::move(clock)), maxBuckets_(std::max<size_t>(1, maxBuckets)) {
  nextSweepNs_ = clock_() + std::chrono::nanoseconds(kSweepEvery).count();
}

bool RateLimiter::Allow(const std::string& key) {
  if (max_ <= 0) return true;
  const int64_t now = clock_();
  MutexLock l(mu_);
  if (now >= nextSweepNs_) sweepLocked(now);
  auto found = index_.find(key);
  if (found != index_.end()) {
    // splice relinks the node without copying it, so index_ iterators and the string_view keys
    // stay valid.
    lru_.splice(lru_.begin(), lru_, found->second);
    return found->second->bucket.Take(now);
  }
  if (lru_.size() >= maxBuckets_) evictLocked(now);
  // Capacity is the whole part of the rate, at least 1. A rate of 2.7 gives buckets of 2 tokens,
  // and a rate of 0.5 gives 1.
  const double capacity = std::max(1.0, std::trunc(max_));
  lru_.push_front(Entry{key, TokenBucket(max_, capacity, now),
                        now + std::chrono::nanoseconds(kDefaultTTL).count()});
  // The index key views the list node's own string, not the caller's key, so it lives exactly as
  // long as the entry.
  index_.emplace(lru_.front().key, lru_.begin());
  ++newSinceScan_;
  return lru_.front().bucket.Take(now);
}

void RateLimiter::eraseLocked(Lru::iterator it) {
  index_.erase(it->key);
  lru_.erase(it);
}

void RateLimiter::evictLocked(int64_t nowNs) {
  // The full-bucket scan walks every entry, so it runs only after maxBuckets_/8 (at least 1)
  // insertions since the last scan; with 100000 buckets, that is once per 12500 new keys. Then
  // tail entries, the least recently used, go until a slot is free.
  if (newSinceScan_ >= std::max<size_t>(1, maxBuckets_ / 8)) {
    newSinceScan_ = 0;
    for (auto it = lru_.begin(); it != lru_.end();) {
      auto next = std::next(it);
      if (it->bucket.Full(nowNs)) eraseLocked(it);
      it = next;
    }
  }
  while (!lru_.empty() && lru_.size() >= maxBuckets_) eraseLocked(std::prev(lru_.end()));
}

void RateLimiter::sweepLocked(int64_t nowNs) {
  for (auto it = lru_.begin(); it != lru_.end();) {
    auto next = std::next(it);
    if (it->expiresNs <= nowNs || it->bucket.Full(nowNs)) eraseLocked(it);
    it = next;
  }
  nextSweepNs_ = nowNs + std::chrono::nanoseconds(kSweepEvery).count();
}

size_t RateLimiter::SizeForTest() {
  MutexLock l(mu_);
  return lru_.size();
}

Handler RateLimiter::Limit(Handler next) {
  char limitText[64];
  std::snprintf(limitText, sizeof limitText, "%.2f", max_);
  return [this, next = std::move(next), limit = std::string(limitText)](ResponseWriter& w,
                                                                      const Request& r) {
    Header& h = w.Headers();
    h.Set("X-Rate-Limit-Limit", limit);
    h.Set("X-Rate-Limit-Duration", "1");
    h.Set("X-Rate-Limit-Request-Forwarded-For", r.Headers.Find("X-Forwarded-For"));
    h.Set("X-Rate-Limit-Request-Remote-Addr", r.RemoteAddr);
    // Without a limit no key is needed; with one, the key's storage is
    // the thread's, not the request's.
    if (max_ > 0) {
      thread_local std::string key;
      BuildLimitKey(key, r.RemoteIP(), r.Path);
      if (!Allow(key)) {
        h.Set("Content-Type", "text/plain; charset=utf-8");
        w.WriteHeader(429);
        w.Write("You have reached maximum request limit.");
        return;
      }
    }
    next(w, r);
  };
}

}  // namespace fenwary::server
